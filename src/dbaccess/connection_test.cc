/*
 * Tries out database settings by connecting once, and reports the outcome as text. TestConnection
 * sends MsSQL through an ODBC connection string to ProbeOdbcConnection, which connects,
 * disconnects at once and throws the driver's diagnostics on failure. The other two engines open
 * and close a HostConnection. Standard exceptions become a returned message, except Cancelled,
 * which goes on to the caller.
 */
#include "dbaccess/connection_test.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <exception>

#include "dbaccess/host_connection.h"
#include "sql/errors.h"
#include "common/cancel.h"

namespace orvane::dbaccess {
namespace {

// A semicolon would end the value early, so text with one, with braces or with outer spaces is
// wrapped in braces and each closing brace is doubled: a;b}c becomes {a;b}}c}.
std::string OdbcValue(const std::string& v) {
  bool plain = v.empty() || (v.front() != ' ' && v.back() != ' ');
  for (char c : v)
    if (c == ';' || c == '{' || c == '}') plain = false;
  if (plain) return v;
  std::string out = "{";
  for (char c : v) {
    if (c == '}') out += '}';
    out += c;
  }
  return out + "}";
}

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string message;
  // Five characters of SQLSTATE and a terminator.
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR text[2048];
  SQLSMALLINT len = 0;
  // Diagnostic records are numbered from 1.
  for (SQLSMALLINT i = 1;
       SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS; ++i) {
    if (!message.empty()) message += "\n";
    message += "[" + std::string(reinterpret_cast<char*>(state), 5) + "] ";
    message.append(reinterpret_cast<char*>(text), std::min<int>(len, sizeof text - 1));
  }
  return message.empty() ? "the ODBC driver manager gave no reason" : message;
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace

std::string MsSqlConnectionString(const ConnectionSettings& s) {
  std::string port = s.port ? std::to_string(*s.port) : "";
  return "DRIVER={SQL Server};SERVER=" + OdbcValue(s.host.value_or("") + "," + port) +
         ";DATABASE=" + OdbcValue(s.name.value_or("")) + ";UID=" + OdbcValue(s.user.value_or("")) +
         ";PWD=" + OdbcValue(s.password.value_or(""));
}

void ProbeOdbcConnection(const std::string& connection_string, int login_timeout_seconds) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw sql::OperationalError("the ODBC driver manager could not be initialised");
  // ODBC wants the version set before a connection handle is allocated from this environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    // The records belong to the handle, so they are read before it is freed.
    std::string msg = Diagnostics(SQL_HANDLE_ENV, env);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw sql::OperationalError(msg);
  }
  // The login timeout only works if set before connecting; zero or less leaves the driver's
  // default.
  if (login_timeout_seconds > 0)
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout_seconds)), 0);
  // SQLDriverConnect takes a non-const buffer, so it gets a copy.
  std::string cs = connection_string;
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                  static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
  std::fill(cs.begin(), cs.end(), '\0');
  // The error text is collected while dbc still exists, and the throw waits until both handles are
  // freed, so a failed login leaves neither behind.
  std::string error;
  if (Ok(rc)) SQLDisconnect(dbc);
  else error = Diagnostics(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  if (!Ok(rc)) throw sql::OperationalError(error);
}

std::string TestConnection(const std::string& engine, const ConnectionSettings& settings,
                           const AccessOptions& options) {
  // Names must match exactly, case included; others get a returned message, not an exception.
  if (engine != "MySQL" && engine != "PostgreSQL" && engine != "MsSQL") return kUnsupportedEngine;
  try {
    if (engine == "MsSQL") {
      // Thrown inside the try, so a bad port is reported in the same form as a failed login.
      if (!settings.port_error.empty()) throw sql::OperationalError(settings.port_error);
      ProbeOdbcConnection(MsSqlConnectionString(settings), options.connect_timeout_seconds);
    } else {
      auto conn = HostConnection::Open(engine == "MySQL" ? Engine::kMySQL : Engine::kPostgreSQL,
                                       settings, options);
      conn->Close();
    }
    return kConnectionSuccess;
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    // An error text may repeat the password, so the whole message goes through Redact.
    return Redact("Failed to connect to " + engine + " database: " + e.what(), settings.password);
  }
}

}  // namespace orvane::dbaccess
