// A progress bar on standard error, drawn only when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace resource_client {

class Progress {
  public:
    Progress(std::string label, uint64_t total, uint64_t done);
    void Update(uint64_t done);
    // Ends the bar's line and prints a summary.
    void Finish(bool ok);

  private:
    void Draw(bool force);
    std::string label_;
    uint64_t total_;
    uint64_t start_;
    uint64_t done_;
    bool tty_;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace resource_client
