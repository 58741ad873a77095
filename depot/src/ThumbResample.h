// Scaling a picture to an exact size, stretching it: area averaging along an
// axis that shrinks (every source pixel counts by the share of it a target
// pixel covers, so fine detail averages out instead of aliasing), linear
// interpolation along an axis that grows.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace depot::thumb {

class Resampler {
  public:
    // A source of srcWidth x srcHeight pixels to a target of dstWidth x
    // dstHeight (all positive). The picture may end inside the source's last
    // column or row: `extentWidth` and `extentHeight` (0: the whole source)
    // say where, in source pixels (a JPEG decoded at an eighth of 500 rows
    // has 63 rows, the last of them half picture). With `partialFirstX` or
    // `partialFirstY` that partial column or row is the first instead (the
    // decoded picture was mirrored along that axis).
    Resampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, double extentWidth = 0,
              double extentHeight = 0, bool partialFirstX = false, bool partialFirstY = false);

    // Source row `y` (0 at the top), srcWidth pixels of 3 bytes (red, green,
    // blue). Rows may come in any order; each counts once.
    void PutRow(int y, const unsigned char* rgb);

    // The target, dstHeight rows top-down of dstWidth pixels, 3 bytes each.
    std::vector<unsigned char> Finish() const;

  private:
    struct Taps {
        int first = 0;              // first source index
        std::vector<float> weight;  // for consecutive source indices, summing to 1
    };
    static std::vector<Taps> Weights(int source, double extent, int target, bool partialFirst);

    int dstWidth_;
    std::vector<Taps> columns_;
    std::vector<Taps> rows_;
    std::vector<std::pair<int, int>> targetRowsOf_;  // per source row: [first, last) target rows
    std::vector<float> line_;                        // one source row scaled across
    std::vector<float> sum_;                         // the target, accumulated
};

}  // namespace depot::thumb
