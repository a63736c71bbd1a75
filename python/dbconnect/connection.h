// Python connection and cursor objects over a dbaccess::HostConnection,
// shaped as hosts know them from the usual drivers: MySQL cursors give
// dict rows, PostgreSQL cursors tuples.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "dbaccess/host_connection.h"

namespace orvane::py::dbconnect {

namespace nb = nanobind;

void BindConnection(nb::module_& m);

// A new Python Connection object owning conn.
nb::object WrapConnection(std::shared_ptr<dbaccess::HostConnection> conn);

// Rows as the driver gives them: tuples, or dicts keyed by column name.
nb::list RowsToPython(const sql::StoredRows& result, bool as_dict, std::size_t begin = 0,
                      std::size_t end = SIZE_MAX);

}  // namespace orvane::py::dbconnect
