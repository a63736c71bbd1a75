// Python connection and cursor objects over a dbaccess::HostConnection,
// shaped as hosts know them from the usual drivers: MySQL cursors give
// dict rows, PostgreSQL cursors tuples.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <memory>
#include <vector>

#include "dbaccess/host_connection.h"

namespace orvane::py::dbconnect {

namespace nb = nanobind;

void BindConnection(nb::module_& m);

// A new Python Connection object owning conn.
nb::object WrapConnection(std::shared_ptr<dbaccess::HostConnection> conn);

// Rows as the driver gives them: tuples, or dicts keyed by column name.
nb::list RowsToPython(const sql::StoredRows& result, bool as_dict, std::size_t begin = 0,
                      std::size_t end = SIZE_MAX);

// Makes the rows of one result (GIL held).
class RowMaker {
 public:
  RowMaker(const sql::StoredRows& r, bool as_dict);
  // Row i as a new reference; raises what a value's conversion raises.
  PyObject* Row(std::size_t i);

 private:
  PyObject* Cell(std::size_t i, std::size_t c);
  PyObject* Prepared(const sql::PreparedCell& cell);

  const sql::StoredRows& r_;
  bool as_dict_;
  std::vector<nb::str> keys_;
  Value scratch_;
};

// Gathers a streamed result's rows into a list. Make it and read it with
// the GIL held; its sink takes the GIL for each batch, on whichever thread
// the stream calls it. A failed conversion is kept (later batches are
// dropped) and raised by RethrowIfFailed.
class RowCollector {
 public:
  explicit RowCollector(bool as_dict);
  RowCollector(const RowCollector&) = delete;
  RowCollector& operator=(const RowCollector&) = delete;
  const sql::RowBatchSink& Sink() const { return sink_; }
  void RethrowIfFailed();

  nb::list rows;

 private:
  bool as_dict_;
  std::exception_ptr error_;
  sql::RowBatchSink sink_;
};

}  // namespace orvane::py::dbconnect
