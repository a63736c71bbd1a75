#include "sql/postgres_row_stream.h"

namespace orvane::sql::internal {

void PgTextRows::AddRow(const PGresult* r, int i) {
  row_starts_.push_back(cells_.size());
  for (int c = 0, n = PQnfields(r); c < n; ++c) {
    if (PQgetisnull(r, i, c)) {
      cells_.push_back({0, -1, PQftype(r, c)});
      continue;
    }
    const int length = PQgetlength(r, i, c);
    cells_.push_back({text_.size(), length, PQftype(r, c)});
    text_.append(PQgetvalue(r, i, c), static_cast<std::size_t>(length));
  }
}

void PgTextRows::Clear() {
  text_.clear();
  cells_.clear();
  row_starts_.clear();
  prepared_.clear();
}

const Value& PgTextRows::Get(std::size_t row, std::size_t column, Value& scratch) const {
  const Cell& cell = cells_[row_starts_[row] + column];
  if (cell.length < 0) scratch = Value();
  else scratch = ConvertPostgresText(cell.type, text_.data() + cell.offset, cell.length);
  return scratch;
}

StoredRows::Peeked::Kind PgTextRows::TextKind(const Cell& cell) {
  if (cell.length < 0) return Peeked::kValue;
  // The types the converters give as their text unchanged (text, varchar,
  // char(n), name), and numeric, a Decimal of its text.
  switch (cell.type) {
    case 25: case 1043: case 1042: case 19: return Peeked::kText;
    case 1700: return Peeked::kDecimal;
    default: return Peeked::kValue;
  }
}

StoredRows::Peeked PgTextRows::Peek(std::size_t row, std::size_t column, Value& scratch) const {
  const std::size_t at = row_starts_[row] + column;
  const Cell& cell = cells_[at];
  Peeked::Kind kind = TextKind(cell);
  if (kind != Peeked::kValue)
    return {kind, std::string_view(text_.data() + cell.offset, static_cast<std::size_t>(cell.length)), nullptr};
  if (!prepared_.empty()) return {Peeked::kValue, {}, &prepared_[at]};
  return {Peeked::kValue, {}, &Get(row, column, scratch)};
}

void PgTextRows::Prepare() {
  prepared_.resize(cells_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& cell = cells_[i];
    if (cell.length >= 0 && TextKind(cell) == Peeked::kValue)
      prepared_[i] = ConvertPostgresText(cell.type, text_.data() + cell.offset, cell.length);
  }
}

void PgStreamedRows::Add(PGresult* r, long) {
  if (!described_) {
    for (int c = 0, n = PQnfields(r); c < n; ++c) {
      columns_.emplace_back(PQfname(r, c));
      type_codes_.push_back(static_cast<int>(PQftype(r, c)));
    }
    described_ = true;
    if (batch_) {  // the restarting batch of a later statement
      batch_->columns = columns_;
      batch_->type_codes = type_codes_;
    }
  }
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    if (!batch_) NewBatch();
    batch_->AddRow(r, i);
    if (batch_->size() >= kStreamBatchRows || batch_->text_bytes() >= kStreamBatchBytes) {
      stream_.HandOn(std::move(batch_));
      per_batch_();
    }
  }
  PQclear(r);
}

void PgStreamedRows::NewBatch() {
  // A batch the stream has converted, emptied, else a new one.
  std::unique_ptr<StoredRows> reused = stream_.TakeUsed();
  if (reused) batch_.reset(static_cast<PgTextRows*>(reused.release()));
  else batch_ = std::make_unique<PgTextRows>();
  batch_->Clear();
  batch_->restarts = false;
  batch_->columns = columns_;
  batch_->type_codes = type_codes_;
}

void PgStreamedRows::NextStatement() {
  described_ = false;
  columns_.clear();
  type_codes_.clear();
  if (batch_) batch_->Clear();
  else NewBatch();
  batch_->restarts = true;
}

void PgStreamedRows::Finish() { stream_.Finish(std::move(batch_)); }

}  // namespace orvane::sql::internal
