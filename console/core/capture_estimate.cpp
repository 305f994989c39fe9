// RemainingEstimate: the time a reading still needs, from the printer's
// percentages and the pace of the text (capture.h).
#include "core/capture.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "posix_io.h"

namespace {

// The pace is that of the text over this long: long enough to smooth the
// frames and the printer's pauses between printed lines, short enough to
// follow a change of pace within a few screens.
constexpr double kPaceWindow = 10;
// A shorter stretch of text says little about the pace (a frame more or
// less is a large share of it).
constexpr double kShortestPace = 2;
// Figures agree when their ends are this close, or a tenth of the time left.
constexpr double kAgreement = 2;
constexpr std::size_t kAgreeingFigures = 3;

double agreement(double left) { return std::max(kAgreement, left / 10); }

}  // namespace

void RemainingEstimate::update(const CaptureStatus &status) {
    now_ = std::chrono::duration<double>(status.elapsed).count();
    const auto bytes = static_cast<double>(status.text_bytes);
    // The printer's three digits as a number; none when they are not digits.
    const std::optional<int> percent = posix_io::parse_whole_number(
        std::string_view(status.progress_digits.data(), status.progress_digits.size()), 0, 999);
    if (percent && *percent > 0) percent_seen_ = true;
    if ((status.finished && percent_seen_) || (percent && *percent >= 100)) done_ = true;
    if (done_) return;

    // The percentage is the share of the text sent before its record,
    // floored (as the emulator has it) or rounded: p% after b bytes puts the
    // whole between 100b/(p+1) and 100b/(p-0.5), and each record narrows
    // the bounds. A percentage outside them (a printer that counts
    // otherwise) starts them anew.
    if (percent && *percent > 0 &&
        (*percent != last_percent_ || status.progress_text_bytes != last_percent_bytes_)) {
        last_percent_ = *percent;
        last_percent_bytes_ = status.progress_text_bytes;
        const double counted = 100.0 * static_cast<double>(status.progress_text_bytes);
        const double low = counted / (*percent + 1);
        const double high = counted / (*percent - 0.5);
        if (total_known_ && std::max(low, total_low_) <= std::min(high, total_high_)) {
            total_low_ = std::max(low, total_low_);
            total_high_ = std::min(high, total_high_);
        } else {
            total_low_ = low;
            total_high_ = high;
            total_known_ = counted > 0;
        }
    }

    // The pace starts with the first text byte: the wait before it is the
    // printer's preparation, not its pace.
    if (bytes > 0) {
        recent_.push_back({now_, bytes});
        while (recent_.size() > 2 && recent_[1].at <= now_ - kPaceWindow) recent_.erase(recent_.begin());
    }

    const std::optional<double> left = figure(bytes);
    if (!left) {
        foreseen_ends_.clear();
        return;
    }
    const double end = now_ + *left;
    foreseen_ends_.push_back(end);
    if (foreseen_ends_.size() > kAgreeingFigures) foreseen_ends_.erase(foreseen_ends_.begin());
    const auto [earliest, latest] = std::minmax_element(foreseen_ends_.begin(), foreseen_ends_.end());
    if (foreseen_ends_.size() == kAgreeingFigures && *latest - *earliest <= agreement(*left)) {
        // Their mean: the frames' arrival makes each figure jitter.
        double sum = 0;
        for (double foreseen : foreseen_ends_) sum += foreseen;
        told_end_ = sum / kAgreeingFigures;
        disagreeing_ = 0;
    } else if (told_end_ && std::abs(end - *told_end_) > agreement(*left)) {
        // One figure off is a frame late; as many as it takes to tell a
        // figure, the pace has changed and the figure told is no more.
        if (++disagreeing_ >= kAgreeingFigures) told_end_.reset();
    } else {
        disagreeing_ = 0;
    }
}

// Seconds left by this cycle's figures alone; none when they cannot tell it
// within the agreement asked of a figure shown.
std::optional<double> RemainingEstimate::figure(double bytes) const {
    if (!total_known_ || recent_.size() < 2) return std::nullopt;
    const Sample &from = recent_.front();
    const double span = now_ - from.at;
    if (span < kShortestPace || bytes <= from.bytes) return std::nullopt;
    // More text than the percentages allow: they do not count as this
    // estimate takes them to.
    if (bytes > total_high_) return std::nullopt;
    const double pace = (bytes - from.bytes) / span;
    const double left = std::max(0.0, (total_low_ + total_high_) / 2 - bytes) / pace;
    const double doubt = (total_high_ - total_low_) / 2 / pace;
    if (doubt > agreement(left)) return std::nullopt;
    return left;
}

std::optional<RemainingEstimate::Duration> RemainingEstimate::remaining() const {
    if (done_) return Duration::zero();
    if (!told_end_ || *told_end_ <= now_) return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*told_end_ - now_));
}
