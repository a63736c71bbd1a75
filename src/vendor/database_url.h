// The database URL an agent opens from a host's connection settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::vendor {

// The URL scheme ("postgresql+psycopg2", ...) of an engine name as hosts
// give it ("PostgreSQL", "MsSQL", "MySQL", "SQLite"; exact case), or
// nothing for another name.
std::optional<std::string> SchemeForEngine(std::string_view engine);

// scheme://user:password@host:port/name, with user, password and name
// percent-encoded so that "@", "/", ":" and the like stay part of them and
// cannot change which host is reached. For SQLite the name is the database
// file's path: sqlite:///<path>.
std::string DatabaseUrl(std::string_view scheme, std::string_view name, std::string_view user,
                        std::string_view password, std::string_view host, std::string_view port);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string PercentEncode(std::string_view text);

}  // namespace orvane::vendor
