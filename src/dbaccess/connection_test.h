// The connection test a host runs before it saves connection values.
// Thread-safe; blocks on the server for at most the connect time limit.
#pragma once

#include <string>

#include "dbaccess/settings.h"

namespace orvane::dbaccess {

inline constexpr char kConnectionSuccess[] = "Success! Connection Established! .";
inline constexpr char kUnsupportedEngine[] = "Unsupported SQL engine specified.";

// Opens and closes a connection for engine "MySQL", "PostgreSQL" or "MsSQL"
// (exact case; MsSQL through the ODBC driver registered as "SQL Server"),
// sending no statement. Answers kConnectionSuccess, kUnsupportedEngine
// (without connecting) or "Failed to connect to <engine> database: " and the
// client's message, with the password masked. Never throws.
std::string TestConnection(const std::string& engine, const ConnectionSettings& settings,
                           const AccessOptions& options);

// The ODBC connection string of the MsSQL test: "DRIVER={SQL Server};SERVER="
// host "," port ";DATABASE=" name ";UID=" user ";PWD=" password. A value
// holding ';', '{' or '}' (or white space at either end) is written in
// braces, so that it cannot add attributes of its own. An absent value is
// written empty.
std::string MsSqlConnectionString(const ConnectionSettings& settings);

// Opens and closes an ODBC connection with the connection string. Throws
// sql::OperationalError with the driver manager's and driver's messages.
void ProbeOdbcConnection(const std::string& connection_string, int login_timeout_seconds);

}  // namespace orvane::dbaccess
