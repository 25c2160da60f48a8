#pragma once

// The log targets of the net report's files. A probe run logs under the report generator's target
// wherever its code lives, so several files share one.
namespace taln::net_report {

inline constexpr char kNetReportTarget[] = "taln::net_report";
inline constexpr char kReportgenTarget[] = "taln::net_report::reportgen";
inline constexpr char kReportTarget[] = "taln::net_report::report";

}  // namespace taln::net_report
