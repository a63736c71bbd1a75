// PostgreSQL rows on their way through a RowStream: the results libpq
// hands over (one per row in single-row mode) are gathered into batches
// that stay in libpq's form until the stream's convert thread reads them.
// Internal to the PostgreSQL client.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/row_stream.h"

namespace orvane::sql::internal {

// Text a batch of rows holds at most before it is handed on (so that a
// result of very wide rows is not held twice in large pieces).
constexpr std::size_t kStreamBatchBytes = 16u << 20;

// A value's text (as the server sends it) as the Python driver's value.
// Defined beside the PostgreSQL client's converters.
Value ConvertPostgresText(Oid type, const char* text, int length);

// Where the client's reading loop hands each result that carries rows.
class PgResultSink {
 public:
  virtual ~PgResultSink() = default;
  // Takes r; keeps its rows until the total reaches max_rows (< 0: no cap).
  virtual void Add(PGresult* r, long max_rows) = 0;
  // A later statement of the text begins: what was added so far is an
  // earlier statement's and is dropped.
  virtual void NextStatement() = 0;
};

// Rows copied out of libpq's results (so that each result is freed as
// soon as it is read, and its memory reused for the next). Prepare (the
// stream runs it on the reading thread, which holds no language lock)
// parses numbers, dates and times into PreparedCells, so that the host's
// builder only makes objects. The columns' types are the batch's
// type_codes, set before rows are added.
class PgTextRows final : public StoredRows {
 public:
  // Copies row i of r.
  void AddRow(const PGresult* r, int i);
  void Clear();
  // Bytes of value text held.
  std::size_t text_bytes() const { return text_.size(); }

  std::size_t size() const override { return row_starts_.size(); }
  std::size_t Width(std::size_t row) const override {
    return (row + 1 < row_starts_.size() ? row_starts_[row + 1] : cells_.size()) - row_starts_[row];
  }
  const Value& Get(std::size_t row, std::size_t column, Value& scratch) const override;
  // Texts and numerics as their text, as the server sent it.
  Peeked Peek(std::size_t row, std::size_t column, Value& scratch) const override;
  void Prepare() override;
  const PreparedCell* PreparedRow(std::size_t row) const override {
    return prepared_ ? prepared_cells_.data() + row_starts_[row] : nullptr;
  }

 private:
  struct Cell {
    std::size_t offset;
    int length;  // -1: NULL
  };
  Oid TypeOf(std::size_t column) const;
  // Whether Peek gives the cell as its text (and how).
  static Peeked::Kind TextKind(Oid type);
  // One cell's prepared form; values of the types without one of their
  // own are converted into values_.
  void PrepareCell(Oid type, const char* text, int length, PreparedCell& out);

  std::string text_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> row_starts_;
  bool prepared_ = false;
  std::vector<PreparedCell> prepared_cells_;  // by cell, once Prepare ran
  std::vector<Oid> column_types_;             // TypeOf each column, for Prepare
  std::deque<Value> values_;                  // kValue cells' values (stable addresses)
};

// Hands every row of a statement's results to a RowStream in batches of
// kStreamBatchRows (fewer when their text reaches kStreamBatchBytes); each
// batch carries the columns of the first result (as
// the client's own reading loop names them). `per_batch` runs as each
// batch is handed on.
class PgStreamedRows final : public PgResultSink {
 public:
  PgStreamedRows(RowStream& stream, std::function<void()> per_batch)
      : stream_(stream), per_batch_(std::move(per_batch)) {}
  void Add(PGresult* r, long max_rows) override;
  // Rows not handed on yet are dropped; the next batch tells the sink to
  // drop those it has (and is handed on even when empty).
  void NextStatement() override;
  // Hands the last rows on and waits until the sink has had them all.
  void Finish();

 private:
  void NewBatch();

  RowStream& stream_;
  std::function<void()> per_batch_;
  bool described_ = false;
  std::vector<std::string> columns_;
  std::vector<int> type_codes_;
  std::unique_ptr<PgTextRows> batch_;
};

}  // namespace orvane::sql::internal
