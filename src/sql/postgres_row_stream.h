// PostgreSQL rows on their way through a RowStream: the results libpq
// hands over (one per row in single-row mode) are taken into batches of
// values made ready for the host's row builder, which the stream's second
// thread hands on. Internal to the PostgreSQL client.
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

// Rows taken out of libpq's results (so that each result is freed as soon
// as it is read, and its memory reused for the next), each value made
// ready as it is taken, on the reading thread (which holds no language
// lock): numbers, dates and times parsed into PreparedCells, texts copied,
// the rest converted. The host's builder then only makes objects. The
// columns' types are the batch's type_codes, set before rows are added.
class PgTextRows final : public StoredRows {
 public:
  // Takes row i of r.
  void AddRow(const PGresult* r, int i);
  void Clear();
  // Bytes of value text taken (the texts kept, and those of the values
  // made from theirs).
  std::size_t text_bytes() const { return text_bytes_; }

  std::size_t size() const override { return row_starts_.size(); }
  std::size_t Width(std::size_t row) const override {
    return (row + 1 < row_starts_.size() ? row_starts_[row + 1] : cells_.size()) - row_starts_[row];
  }
  const Value& Get(std::size_t row, std::size_t column, Value& scratch) const override;
  // Texts and numerics as their text, as the server sent it.
  Peeked Peek(std::size_t row, std::size_t column, Value& scratch) const override;
  const PreparedCell* PreparedRow(std::size_t row) const override { return cells_.data() + row_starts_[row]; }

 private:
  // Copies of value texts in chunks that never move, so that a cell can
  // point at its text while later rows are added.
  class TextStore {
   public:
    const char* Add(const char* text, std::size_t length);
    // Forgets every text; keeps the shared chunks for reuse.
    void Clear();

   private:
    // Texts up to a quarter of this share chunks of this size; a longer one
    // has a piece of its own.
    static constexpr std::size_t kChunkBytes = 64 << 10;
    std::vector<std::unique_ptr<char[]>> chunks_, own_;
    std::size_t current_ = 0, used_ = 0;  // in chunks_
  };

  // Makes `out` ready for the value `text` of a column of type `type`.
  void PrepareCell(Oid type, const char* text, int length, PreparedCell& out);

  TextStore text_;
  std::vector<PreparedCell> cells_;
  std::vector<std::size_t> row_starts_;
  std::vector<Oid> column_types_;  // of this batch's statement, found at its first row
  std::deque<Value> values_;       // kValue cells' values (stable addresses)
  std::size_t text_bytes_ = 0;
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
