#include "quic/conn/scheduler.hpp"

#include <cstdint>

namespace quic::conn {

std::optional<std::size_t> data_path(std::span<const PathCandidate> paths) {
    std::optional<std::size_t> backup;
    for (const auto& p : paths) {
        if (!p.can_carry_data) continue;
        if (p.status == PathStatus::available) return p.index;
        if (!backup) backup = p.index;
    }
    return backup;
}

std::optional<PathChoice> choose_path(std::span<const PathCandidate> paths, bool has_data) {
    const std::size_t none = SIZE_MAX;
    const std::size_t data = has_data ? data_path(paths).value_or(none) : none;
    // A path owing its own frames goes first; if it is also the data path, data rides along.
    for (const auto& p : paths)
        if (p.own_frames) return PathChoice{p.index, data == p.index};
    if (data != none) return PathChoice{data, true};
    return std::nullopt;
}

}  // namespace quic::conn
