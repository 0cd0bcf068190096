// The text forms of log values.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock/local_time.h"
#include "platform/clock/time.h"

namespace logging {

// s bare, or in double quotes with Go-style escapes when it is empty or holds
// a space, '=', '"', a control character, or a non-ASCII character that is not
// valid UTF-8, is U+FFFD, is a Unicode space or is not printable.
void AppendValue(std::string& out, std::string_view s);

// s in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, DEL and bytes that are not UTF-8, \uNNNN or
// \UNNNNNNNN for characters that are not printable. The %q of messages.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// s with the escapes of AppendQuoted for what cannot be shown as it is
// (control characters, DEL, bytes that are not UTF-8, characters that are not
// printable) and without quotes: printable text, the double quote and the
// backslash included, comes back unchanged. For text from outside on a
// terminal.
std::string Printable(std::string_view s);

// 1h2m3.5s, 1m0s, 1.25s, 750ms, 1.5µs, 3ns, 0s.
std::string DurationText(platform::Duration d);

// RFC 3339 with milliseconds and the zone as Z or ±hh:mm.
std::string TimeText(const platform::LocalTime& t);

}  // namespace logging
