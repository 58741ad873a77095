// The progress of one transfer on standard error: a bar with the rate and
// the time left, redrawn at most ten times a second while standard error is
// a terminal, and a summary line at the end. Quiet: nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace resource_client {

class Progress {
  public:
    Progress(std::string label, uint64_t total, uint64_t done, bool quiet);
    void Update(uint64_t done);
    // Ends the bar's line and prints the summary ("done" or "stopped").
    void Finish(bool ok);

  private:
    void Draw(bool force);
    double Rate() const;  // bytes per second since the start
    std::string label_;
    uint64_t total_;
    uint64_t start_;
    uint64_t done_;
    bool quiet_;
    bool tty_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// "1.5 MiB", "20.0 KiB", "37 B".
std::string SizeText(uint64_t bytes);

}  // namespace resource_client
