#pragma once
// Query result cells and the compact storage behind them. A decoded answer keeps its
// bytes once; number and text cells are views into those bytes (or into an arena for
// texts that had to be unescaped), and the cells of every series sit in one shared
// flat array, so a large answer costs little beyond its own size.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

namespace service::tsdb {

// One value of a value row. A Cell does not own its text: the Rows holding it do.
class Cell {
  public:
    enum class Kind : uint8_t {
        kNull,    // the answer's null
        kBool,    // a boolean
        kNumber,  // a number kept as the decimal text the server wrote (12.50 stays 12.50)
        kText,    // a text
        kInt,     // a signed integer, as a driver read it
        kFloat,   // a floating-point number, as a driver read it
        kTime,    // a time: nanoseconds since the Unix epoch
        kBytes,   // raw bytes
    };

    Cell() = default;
    static Cell Null() { return Cell(); }
    static Cell Bool(bool b) {
        Cell c(Kind::kBool);
        c.i_ = b ? 1 : 0;
        return c;
    }
    static Cell Number(std::string_view text) { return Viewing(Kind::kNumber, text); }
    static Cell Text(std::string_view text) { return Viewing(Kind::kText, text); }
    static Cell Bytes(std::string_view bytes) { return Viewing(Kind::kBytes, bytes); }
    static Cell Int(int64_t v) {
        Cell c(Kind::kInt);
        c.i_ = v;
        return c;
    }
    static Cell Float(double v) {
        Cell c(Kind::kFloat);
        c.d_ = v;
        return c;
    }
    static Cell TimeNanos(int64_t unix_nanos) {
        Cell c(Kind::kTime);
        c.i_ = unix_nanos;
        return c;
    }

    Kind GetKind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::kNull; }
    bool IsNumber() const { return kind_ == Kind::kNumber; }
    bool IsText() const { return kind_ == Kind::kText; }
    bool GetBool() const { return i_ != 0; }
    int64_t GetInt() const { return i_; }
    double GetFloat() const { return d_; }
    int64_t GetTimeNanos() const { return i_; }
    // The text of a number, text or bytes cell; empty for the other kinds.
    std::string_view View() const { return HasView() ? std::string_view(p_, size_) : std::string_view(); }
    bool HasView() const { return kind_ == Kind::kNumber || kind_ == Kind::kText || kind_ == Kind::kBytes; }

    friend bool operator==(const Cell& a, const Cell& b);

  private:
    explicit Cell(Kind k) : kind_(k) {}
    static Cell Viewing(Kind k, std::string_view text) {
        Cell c(k);
        c.p_ = text.data();
        c.size_ = static_cast<uint32_t>(text.size());
        return c;
    }

    Kind kind_ = Kind::kNull;
    uint32_t size_ = 0;
    union {
        const char* p_ = nullptr;
        int64_t i_;
        double d_;
    };
};
static_assert(sizeof(Cell) == 16);

// Whether a cell holds a number: decimal text as the store wrote it, or a driver's integer or float.
inline bool HoldsNumber(const Cell& c) {
    return c.GetKind() == Cell::Kind::kNumber || c.GetKind() == Cell::Kind::kInt || c.GetKind() == Cell::Kind::kFloat;
}
namespace detail {
// The value of a plain decimal ("-12.50": digits with at most one point inside, no exponent)
// of at most 15 digits: they make an integer m below 2^53 and the point divides it by 10^k with
// k <= 15, both exact doubles, so the one rounded division m / 10^k is the correctly rounded
// value the general conversion gives. False for any other text, which that conversion reads.
inline bool ReadPlainDecimal(std::string_view text, double& v) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (p == end || static_cast<unsigned>(*p - '0') > 9) return false;
    uint64_t m = 0;
    int digits = 0;
    const char* point = nullptr;
    for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (d <= 9) {
            if (++digits > 15) return false;  // 15 digits stay below 2^53
            m = m * 10 + d;
        } else if (*p == '.' && point == nullptr && p + 1 != end) {
            point = p;
        } else {
            return false;
        }
    }
    const long decimals = point == nullptr ? 0 : end - point - 1;
    const double x = static_cast<double>(m) / kPow10[decimals];
    v = negative ? -x : x;
    return true;
}
// The general conversion of a decimal text (the whole text must be the number).
bool ReadNumberText(std::string_view text, double& v);
}  // namespace detail

// The value of a number cell (any kind HoldsNumber accepts); false when its text is not a number.
// Inline: the report reads one for every value row.
inline bool ReadNumber(const Cell& c, double& v) {
    if (c.GetKind() == Cell::Kind::kInt) {
        v = static_cast<double>(c.GetInt());
        return true;
    }
    if (c.GetKind() == Cell::Kind::kFloat) {
        v = c.GetFloat();
        return true;
    }
    return detail::ReadPlainDecimal(c.View(), v) || detail::ReadNumberText(c.View(), v);
}
// ReadNumber with the error of a text that is not a number.
Result<double> NumberOf(const Cell& c);

// Bytes and cells shared by the series of one answer. Not thread-safe while filled;
// read-only (and so safe to share) once handed out.
class CellStore {
  public:
    CellStore() = default;
    // Takes over a malloc'd answer buffer that the cells may point into.
    CellStore(char* body, size_t size) : body_(body) {}
    ~CellStore();
    CellStore(const CellStore&) = delete;
    CellStore& operator=(const CellStore&) = delete;

    // Copies a text into the store's arena and returns a view of the copy.
    std::string_view Keep(std::string_view text);
    std::vector<Cell>& Cells() { return cells_; }
    const std::vector<Cell>& Cells() const { return cells_; }

  private:
    char* body_ = nullptr;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_used_ = 0;
    size_t block_size_ = 0;
    std::vector<Cell> cells_;
};

// The value rows of one series: rows of equal width over a slice of a CellStore.
// Copies share the store; Add copies the cells (and their texts) into a store of the
// rows' own.
class Rows {
  public:
    Rows() = default;
    Rows(std::shared_ptr<CellStore> store, size_t first, size_t count, size_t width)
        : store_(std::move(store)), first_(first), count_(count), width_(width) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t Width() const { return width_; }
    std::span<const Cell> operator[](size_t i) const { return {store_->Cells().data() + first_ + i * width_, width_}; }

    // Appends a row; every row of one series has the same number of cells (a row of
    // another width is padded with nulls or cut to the first row's width).
    void Add(std::span<const Cell> row);
    void Add(std::initializer_list<Cell> row) { Add(std::span<const Cell>(row.begin(), row.size())); }
    // Copies a text into the rows' own storage (for cells built in place).
    std::string_view Keep(std::string_view text);

    class Iterator {
      public:
        Iterator(const Rows* r, size_t i) : r_(r), i_(i) {}
        std::span<const Cell> operator*() const { return (*r_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

      private:
        const Rows* r_;
        size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

  private:
    void OwnStore();

    std::shared_ptr<CellStore> store_;
    size_t first_ = 0;
    size_t count_ = 0;
    size_t width_ = 0;
};

}  // namespace service::tsdb
