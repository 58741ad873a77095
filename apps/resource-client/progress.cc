#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace resource_client {

namespace {

std::string Size(uint64_t bytes) {
    char text[32];
    if (bytes >= 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

}  // namespace

Progress::Progress(std::string label, uint64_t total, uint64_t done)
    : label_(std::move(label)),
      total_(total),
      start_(done),
      done_(done),
      tty_(isatty(STDERR_FILENO) != 0),
      began_(std::chrono::steady_clock::now()),
      lastDraw_(began_) {
    Draw(true);
}

void Progress::Update(uint64_t done) {
    done_ = done;
    Draw(false);
}

void Progress::Draw(bool force) {
    if (!tty_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    const int width = 30;
    int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
    int filled = percent * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, ' ');
    std::fprintf(stderr, "\r%s [%s] %3d%% %s / %s", label_.c_str(), bar.c_str(), percent,
                 Size(done_).c_str(), Size(total_).c_str());
    std::fflush(stderr);
}

void Progress::Finish(bool ok) {
    Draw(true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    double rate = seconds > 0 ? static_cast<double>(done_ - start_) / seconds : 0;
    if (tty_) {
        std::fputc('\n', stderr);
    }
    std::fprintf(stderr, "%s: %s, %s in %.1f s (%s/s)\n", label_.c_str(), ok ? "done" : "stopped",
                 Size(done_ - start_).c_str(), seconds, Size(static_cast<uint64_t>(rate)).c_str());
}

}  // namespace resource_client
