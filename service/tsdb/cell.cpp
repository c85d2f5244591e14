/*
 * Provides Cell equality and number parsing, along with the storage behind Rows. CellStore copies
 * texts into blocks of at least 64 KiB that never move, so cells can hold views into them. Rows
 * copies its cells and their texts into a store it alone uses before it appends, which keeps any
 * other holder of the old store unchanged.
 */
#include "service/tsdb/cell.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace service::tsdb {

// Kinds must match first. Bool, int and time compare the integer payload, and float compares as a
// double, so NaN never equals itself while 0.0 equals -0.0; the remaining kinds compare their
// text.
bool operator==(const Cell& a, const Cell& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Cell::Kind::kNull:
            return true;
        case Cell::Kind::kBool:
        case Cell::Kind::kInt:
        case Cell::Kind::kTime:
            return a.i_ == b.i_;
        case Cell::Kind::kFloat:
            return a.d_ == b.d_;
        default:
            return a.View() == b.View();
    }
}

bool detail::ReadNumberText(std::string_view text, double& v) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "1.5x" fails because ptr stops early, and an empty text
    // fails too.
    return ec == std::errc() && ptr == text.data() + text.size();
}

Result<double> NumberOf(const Cell& c) {
    double v = 0;
    if (!ReadNumber(c, v)) {
        return {0, errors::Plain(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", c.View()))};
    }
    return {v, {}};
}

CellStore::~CellStore() { std::free(body_); }

std::string_view CellStore::Keep(std::string_view text) {
    if (text.empty()) return {};
    // A new block is taken when there is none or the rest of the current one is too small; the
    // leftover space is abandoned. A text over 64 KiB, say 100000 bytes, gets a block of exactly
    // that size, and older blocks stay alive so views into them remain valid.
    if (blocks_.empty() || block_size_ - block_used_ < text.size()) {
        block_size_ = std::max<size_t>(64 * 1024, text.size());
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        block_used_ = 0;
    }
    char* dst = blocks_.back().get() + block_used_;
    std::memcpy(dst, text.data(), text.size());
    block_used_ += text.size();
    return {dst, text.size()};
}

namespace {
// The cell with its text copied into `store`.
Cell KeptIn(CellStore& store, const Cell& c) {
    // A cell without a view is returned as it is.
    if (!c.HasView()) return c;
    auto kept = store.Keep(c.View());
    switch (c.GetKind()) {
        case Cell::Kind::kNumber:
            return Cell::Number(kept);
        case Cell::Kind::kText:
            return Cell::Text(kept);
        default:
            return Cell::Bytes(kept);
    }
}
}  // namespace

void Rows::OwnStore() {
    // The store is reused only when this Rows is its sole owner and its rows end exactly at the
    // store's end, so appended cells extend these rows. Otherwise the rows, texts included, are
    // copied into a fresh store.
    if (store_ && store_.use_count() == 1 && first_ + count_ * width_ == store_->Cells().size()) return;
    auto own = std::make_shared<CellStore>();
    if (store_) {
        for (size_t i = 0; i < count_; ++i) {
            for (const Cell& c : (*this)[i]) own->Cells().push_back(KeptIn(*own, c));
        }
    }
    store_ = std::move(own);
    first_ = 0;
}

std::string_view Rows::Keep(std::string_view text) {
    OwnStore();
    return store_->Keep(text);
}

void Rows::Add(std::span<const Cell> row) {
    OwnStore();
    // The first row sets the width. For example, with a width of 3, a 2-cell row gets one
    // default-constructed cell, and a 5-cell row loses its last two cells.
    if (count_ == 0) width_ = row.size();
    auto& cells = store_->Cells();
    for (size_t i = 0; i < width_; ++i) {
        if (i >= row.size()) {
            cells.emplace_back();
            continue;
        }
        cells.push_back(KeptIn(*store_, row[i]));
    }
    ++count_;
}

}  // namespace service::tsdb
