// Decoding of query answers with the on-demand JSON parser. Numbers and texts that
// need no unescaping are kept as views into the answer's bytes; the cells of all
// series go into one flat array.

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "service/init/influxdb/client.h"

namespace service::influxdb {

namespace od = simdjson::ondemand;

namespace {

class DecodeError {
public:
    explicit DecodeError(std::string what) : what(std::move(what)) {}
    std::string what;
};

template <class T>
T Check(simdjson::simdjson_result<T>&& r) {
    T v;
    if (auto code = std::move(r).get(v)) throw DecodeError(simdjson::error_message(code));
    return v;
}

bool KeyIs(std::string_view key, std::string_view name) {
    return key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

class Decoder {
public:
    explicit Decoder(std::shared_ptr<tsdb::CellStore> store) : store_(std::move(store)) {}

    Response Document(od::document& doc) {
        Response out;
        od::object obj = Check(doc.get_object());
        for (auto field : obj) {
            od::field f = Check(std::move(field));
            std::string_view key = Check(f.unescaped_key());
            od::value v = f.value();
            if (KeyIs(key, "results")) {
                if (IsNull(v)) continue;
                for (auto item : Check(v.get_array())) {
                    od::value r = Check(std::move(item));
                    out.Results.push_back(Result(r));
                }
            } else if (KeyIs(key, "error")) {
                out.Err = String(v);
            }
        }
        return out;
    }

private:
    static bool IsNull(od::value& v) { return Check(v.is_null()); }

    // A text value (null gives the empty text).
    std::string String(od::value& v) {
        if (IsNull(v)) return {};
        return std::string(Check(v.get_string()));
    }

    tsdb::QueryResult Result(od::value& v) {
        tsdb::QueryResult r;
        if (IsNull(v)) return r;
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = Check(f.unescaped_key());
            od::value fv = f.value();
            if (KeyIs(key, "statement_id")) {
                if (!IsNull(fv)) r.StatementId = Check(fv.get_int64());
            } else if (KeyIs(key, "series")) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value s = Check(std::move(item));
                    r.Series.push_back(Series(s));
                }
            } else if (KeyIs(key, "messages")) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value m = Check(std::move(item));
                    r.Messages.push_back(Message(m));
                }
            } else if (KeyIs(key, "error")) {
                r.Err = String(fv);
            }
        }
        return r;
    }

    tsdb::QueryMessage Message(od::value& v) {
        tsdb::QueryMessage m;
        if (IsNull(v)) return m;
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = Check(f.unescaped_key());
            od::value fv = f.value();
            if (KeyIs(key, "level")) m.Level = String(fv);
            else if (KeyIs(key, "text")) m.Text = String(fv);
        }
        return m;
    }

    tsdb::Series Series(od::value& v) {
        tsdb::Series s;
        if (IsNull(v)) return s;
        size_t first = 0, count = 0, width = 0;
        bool have_rows = false;
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = Check(f.unescaped_key());
            od::value fv = f.value();
            if (KeyIs(key, "name")) {
                s.Name = String(fv);
            } else if (KeyIs(key, "tags")) {
                if (IsNull(fv)) continue;
                for (auto tag : Check(fv.get_object())) {
                    od::field t = Check(std::move(tag));
                    std::string k(Check(t.unescaped_key()));
                    od::value tv = t.value();
                    s.Tags[std::move(k)] = String(tv);
                }
            } else if (KeyIs(key, "columns")) {
                if (IsNull(fv)) continue;
                for (auto col : Check(fv.get_array())) {
                    od::value c = Check(std::move(col));
                    s.Columns.push_back(String(c));
                }
            } else if (KeyIs(key, "values")) {
                if (IsNull(fv)) continue;
                have_rows = true;
                auto& cells = store_->Cells();
                first = cells.size();
                for (auto row : Check(fv.get_array())) {
                    od::value rv = Check(std::move(row));
                    const size_t before = cells.size();
                    if (!IsNull(rv)) {
                        for (auto item : Check(rv.get_array())) {
                            od::value c = Check(std::move(item));
                            cells.push_back(Cell(c));
                        }
                    }
                    const size_t n = cells.size() - before;
                    if (count == 0) width = n;
                    else if (n != width) {
                        throw DecodeError(fmt::format("value row of {} cells in a series of rows of {} cells", n, width));
                    }
                    ++count;
                }
            } else if (KeyIs(key, "partial")) {
                if (!IsNull(fv)) s.Partial = Check(fv.get_bool());
            }
        }
        if (have_rows && count > 0 && !s.Columns.empty() && width != s.Columns.size()) {
            throw DecodeError(fmt::format("value rows of {} cells for {} columns", width, s.Columns.size()));
        }
        if (width == 0) width = s.Columns.size();
        s.Values = tsdb::Rows(store_, first, count, width);
        return s;
    }

    tsdb::Cell Cell(od::value& v) {
        switch (Check(v.type())) {
            case od::json_type::null:
                Check(v.is_null());
                return tsdb::Cell::Null();
            case od::json_type::boolean:
                return tsdb::Cell::Bool(Check(v.get_bool()));
            case od::json_type::number:
                return tsdb::Cell::Number(TrimRight(v.raw_json_token()));
            case od::json_type::string: {
                std::string_view raw = TrimRight(v.raw_json_token());
                if (raw.size() >= 2 && std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
                    Check(v.get_raw_json_string());  // consumes the value
                    return tsdb::Cell::Text(raw.substr(1, raw.size() - 2));
                }
                return tsdb::Cell::Text(store_->Keep(Check(v.get_string())));
            }
            default:
                throw DecodeError("a value row holds an object or a list");
        }
    }

    std::shared_ptr<tsdb::CellStore> store_;
};

}  // namespace

Result<Response> DecodeResponse(Body body) {
    const std::string_view view = body.View();
    const size_t size = view.size();
    const size_t capacity = body.Capacity();
    // A generous bound on the number of cells (every cell is followed by ',' or ']'), so
    // the flat cell array is reserved once and never moved; untouched room costs no memory.
    const size_t bound = static_cast<size_t>(std::count(view.begin(), view.end(), ',')) +
                         static_cast<size_t>(std::count(view.begin(), view.end(), ']'));
    char* bytes = body.Release();
    auto store = std::make_shared<tsdb::CellStore>(bytes, size);
    try {
        store->Cells().reserve(bound);
        if (bytes == nullptr) return {{}, errors::Plain("unable to decode json: unexpected end of JSON input")};
        od::parser parser;
        simdjson::padded_string_view input(bytes, size, capacity);
        od::document doc = Check(parser.iterate(input));
        Decoder decoder(store);
        Response out = decoder.Document(doc);
        return {std::move(out), {}};
    } catch (const DecodeError& e) {
        return {{}, errors::Errorf("unable to decode json: {}", e.what)};
    } catch (const std::bad_alloc&) {
        return {{}, errors::Plain("unable to decode json: out of memory")};
    }
}

}  // namespace service::influxdb
