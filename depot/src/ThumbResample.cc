/*
 * Scales a picture in two separable steps, with weights worked out once per axis. The constructor
 * builds the taps for target columns and rows, then inverts the row taps so that each source row
 * knows which target rows it feeds. PutRow scales one row across into line_ and adds it, weighted,
 * to those rows of sum_; Finish rounds the sums to bytes. Rows may therefore be streamed without
 * holding the source, but line_ and sum_ are shared by all PutRow calls, so one object cannot take
 * rows from two threads at once.
 */
#include "ThumbResample.h"

#include <algorithm>
#include <cmath>

namespace depot::thumb {

std::vector<Resampler::Taps> Resampler::Weights(int source, double extent, int target,
                                                bool partialFirst) {
    std::vector<Taps> taps(static_cast<std::size_t>(target));
    // An extent of 0, or one beyond the source, means the whole source.
    if (extent <= 0 || extent > source) {
        extent = source;
    }
    const double scale = extent / target;
    // Where the picture starts in the source: at 0, or after the part of the
    // first pixel that is not picture.
    const double origin = partialFirst ? source - extent : 0.0;
    for (int j = 0; j < target; ++j) {
        Taps& t = taps[static_cast<std::size_t>(j)];
        if (scale >= 1.0) {
            // The source interval [lo, hi) that target pixel j covers.
            double lo = origin + j * scale;
            double hi = std::min<double>(origin + (j + 1) * scale, origin + extent);
            int first = std::min(static_cast<int>(std::floor(lo)), source - 1);
            // hi is exclusive, hence ceil(hi) - 1. With 5 source pixels to 2, target 0 covers [0,
            // 2.5) and takes pixels 0 to 2 with weights 0.4, 0.4 and 0.2.
            int last = std::max(first, std::min(static_cast<int>(std::ceil(hi)) - 1, source - 1));
            t.first = first;
            double total = 0;
            for (int i = first; i <= last; ++i) {
                double w = std::max(0.0, std::min<double>(hi, i + 1) - std::max<double>(lo, i));
                t.weight.push_back(static_cast<float>(w));
                total += w;
            }
            for (float& w : t.weight) {
                w = static_cast<float>(w / total);
            }
        } else {
            // Pixel centres lie at half positions. With 2 source pixels to 4, target 1 has centre
            // 0.25 and mixes pixels 0 and 1 as 0.75 and 0.25; targets 0 and 3 fall outside the two
            // centres and copy the edge pixel.
            double centre = origin + (j + 0.5) * scale - 0.5;
            int i0 = static_cast<int>(std::floor(centre));
            double f = centre - i0;
            if (i0 < 0) {
                t.first = 0;
                t.weight = {1.0f};
            } else if (i0 + 1 > source - 1) {
                t.first = source - 1;
                t.weight = {1.0f};
            } else {
                t.first = i0;
                t.weight = {static_cast<float>(1.0 - f), static_cast<float>(f)};
            }
        }
    }
    return taps;
}

Resampler::Resampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, double extentWidth,
                     double extentHeight, bool partialFirstX, bool partialFirstY)
    : dstWidth_(dstWidth),
      columns_(Weights(srcWidth, extentWidth, dstWidth, partialFirstX)),
      rows_(Weights(srcHeight, extentHeight, dstHeight, partialFirstY)),
      targetRowsOf_(static_cast<std::size_t>(srcHeight), {0, 0}),
      line_(static_cast<std::size_t>(dstWidth) * 3),
      sum_(static_cast<std::size_t>(dstWidth) * static_cast<std::size_t>(dstHeight) * 3) {
    // The target rows a source row contributes to form one run, since the
    // taps move forward with the target row.
    for (int j = 0; j < dstHeight; ++j) {
        const Taps& t = rows_[static_cast<std::size_t>(j)];
        for (std::size_t k = 0; k < t.weight.size(); ++k) {
            auto& run = targetRowsOf_[static_cast<std::size_t>(t.first) + k];
            // An empty run, {0, 0}, marks a source row not used so far. With 5 rows to 2, source
            // row 2 is in both targets' taps and ends with the run [0, 2).
            if (run.first == run.second) {
                run.first = j;
            }
            run.second = j + 1;
        }
    }
}

void Resampler::PutRow(int y, const unsigned char* rgb) {
    if (y < 0 || static_cast<std::size_t>(y) >= targetRowsOf_.size()) {
        return;
    }
    auto [firstRow, lastRow] = targetRowsOf_[static_cast<std::size_t>(y)];
    if (firstRow == lastRow) {
        return;
    }
    for (int x = 0; x < dstWidth_; ++x) {
        const Taps& t = columns_[static_cast<std::size_t>(x)];
        const unsigned char* p = rgb + static_cast<std::size_t>(t.first) * 3;
        float r = 0, g = 0, b = 0;
        for (float w : t.weight) {
            r += w * p[0];
            g += w * p[1];
            b += w * p[2];
            p += 3;
        }
        float* out = &line_[static_cast<std::size_t>(x) * 3];
        out[0] = r;
        out[1] = g;
        out[2] = b;
    }
    for (int j = firstRow; j < lastRow; ++j) {
        const Taps& t = rows_[static_cast<std::size_t>(j)];
        // Row j is in this run because its taps include y, so the index is within the weights.
        float w = t.weight[static_cast<std::size_t>(y - t.first)];
        float* acc = &sum_[static_cast<std::size_t>(j) * static_cast<std::size_t>(dstWidth_) * 3];
        for (std::size_t i = 0; i < line_.size(); ++i) {
            acc[i] += w * line_[i];
        }
    }
}

std::vector<unsigned char> Resampler::Finish() const {
    std::vector<unsigned char> out(sum_.size());
    for (std::size_t i = 0; i < sum_.size(); ++i) {
        // A source row that was not put adds nothing, which leaves its target rows darker.
        out[i] = static_cast<unsigned char>(std::clamp(std::lround(sum_[i]), 0L, 255L));
    }
    return out;
}

}  // namespace depot::thumb
