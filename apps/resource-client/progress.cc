/*
 * Draws a transfer's progress on standard error and formats the sizes and times it shows. The
 * constructor draws the first bar, Update stores the new byte count and redraws if enough time has
 * passed, and Finish forces a last draw before the summary. Rates come from the bytes moved since
 * construction, so a resumed transfer doesn't count what an earlier run left behind. Without a
 * terminal Draw does nothing, and only the summary appears.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace resource_client {

std::string SizeText(uint64_t bytes) {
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

namespace {

std::string Duration(double seconds) {
    // Rounds to the nearest second: 59.6 becomes 60 and prints as "1:00", and 3725 prints as
    // "1:02:05".
    auto s = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lu:%02lu", s / 60, s % 60);
    }
    return text;
}

}  // namespace

Progress::Progress(std::string label, uint64_t total, uint64_t done, bool quiet)
    : label_(std::move(label)),
      total_(total),
      start_(done),
      done_(done),
      quiet_(quiet),
      tty_(!quiet && isatty(STDERR_FILENO) != 0),
      began_(std::chrono::steady_clock::now()),
      lastDraw_(began_) {
    Draw(true);
}

void Progress::Update(uint64_t done) {
    done_ = done;
    Draw(false);
}

double Progress::Rate() const {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    return seconds > 0 ? static_cast<double>(done_ - start_) / seconds : 0;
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
    const int width = 24;
    // An empty transfer counts as complete, which also avoids dividing by zero.
    int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
    int filled = percent * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, ' ');
    double rate = Rate();
    std::string left = "--:--";
    // Both values are unsigned, so the subtraction would wrap if done_ were past total_.
    if (rate > 0 && total_ >= done_) {
        left = Duration(static_cast<double>(total_ - done_) / rate);
    }
    // The carriage return overwrites the previous bar, and the closing escape sequence erases what
    // a longer one left behind.
    std::fprintf(stderr, "\r%s [%s] %3d%% %s / %s  %s/s  %s left\033[K", label_.c_str(),
                 bar.c_str(), percent, SizeText(done_).c_str(), SizeText(total_).c_str(),
                 SizeText(static_cast<uint64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
}

void Progress::Finish(bool ok) {
    // A second call prints nothing.
    if (finished_ || quiet_) {
        finished_ = true;
        return;
    }
    finished_ = true;
    Draw(true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    if (tty_) {
        std::fputc('\n', stderr);
    }
    std::fprintf(stderr, "%s: %s, %s in %s (%s/s)\n", label_.c_str(), ok ? "done" : "stopped",
                 SizeText(done_ - start_).c_str(), Duration(seconds).c_str(),
                 SizeText(static_cast<uint64_t>(Rate())).c_str());
}

}  // namespace resource_client
