// Reading PostgreSQL's text form of dates and times (DateStyle ISO) into core::Time.
#pragma once

#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace pg {

// Parses "YYYY-MM-DD[ hh:mm:ss[.f…]][±hh[:mm[:ss]]][ BC]" as PostgreSQL writes a date,
// a timestamp or a timestamptz: years of four or more digits, up to nine fraction digits, an
// offset with optional minutes and seconds. The time keeps the written offset; without one the
// offset is 0 and the clock reading is taken as UTC. nullopt for anything else, including
// "infinity" and "-infinity", which no core::Time can hold.
std::optional<core::Time> ParseTimestamp(std::string_view text) noexcept;

}  // namespace pg
