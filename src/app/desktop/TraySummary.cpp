/*
 * Reduces server records to the counts, best round trip and state the icon shows, and turns that
 * summary into the tip text. SummariseServers never yields NoNetwork itself.
 */
#include "app/desktop/TraySummary.h"

#include <algorithm>

#include "app/common/Utility.h"

namespace velkora {

TraySummary SummariseServers(std::span<const ServerRecord> records) {
    TraySummary summary;
    summary.Total = static_cast<std::int32_t>(records.size());
    for (const ServerRecord& record : records) {
        // Skipped records still count in Total.
        if (record.NotAnswering || !record.RoundTripMs) {
            continue;
        }
        ++summary.Answering;
        // value_or seeds the minimum with the first answering record's own trip, so trips of 40
        // then 25 give 25.
        summary.BestRoundTripMs =
            std::min(summary.BestRoundTripMs.value_or(*record.RoundTripMs), *record.RoundTripMs);
    }
    // With no records, Total and Answering are both 0, so this branch is reached first and gives
    // NoneAnswering rather than AllLive.
    if (summary.Answering == 0) {
        summary.State = TrayState::NoneAnswering;
    } else if (summary.Answering == summary.Total) {
        summary.State = TrayState::AllLive;
    } else {
        summary.State = TrayState::SomeSilent;
    }
    return summary;
}

std::string TrayTip(const TraySummary& summary) {
    // NoNetwork is checked first, so its tip ignores any counts.
    if (summary.State == TrayState::NoNetwork) {
        return "网络不可用";
    }
    if (!summary.BestRoundTripMs) {
        return FormatPrintf("%d/%d 个服务器在线", summary.Answering, summary.Total);
    }
    return FormatPrintf("%d/%d 个服务器在线，最低延迟 %d ms", summary.Answering, summary.Total,
                        *summary.BestRoundTripMs);
}

} // namespace velkora
