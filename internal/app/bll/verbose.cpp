/*
 * Prints numbers and generic JSON values for the verbose log lines: VerboseNumber chooses exponent
 * or plain form from the shortest scientific digits, and the JSON overload dispatches on the
 * value's type, recursing into arrays and passing objects to the map print so their keys come out
 * in ascending order.
 */
#include "internal/app/bll/verbose.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace app::bll {

// Shortest digits that read back as v; exponent form when the exponent is below -4 or
// at least 6 (at least two exponent digits), plain form otherwise.
std::string VerboseNumber(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as v, for example
    // 1234567 gives 1.234567e+06.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]xx
    auto e = sci.find('e');
    // The exponent is read back from the text after 'e'; 0.00001 gives -5 and so the exponent form
    // 1e-05.
    int exp = std::stoi(sci.substr(e + 1));
    if (exp < -4 || exp >= 6) {
        std::string mant = sci.substr(0, e);
        char sign = exp < 0 ? '-' : '+';
        int a = std::abs(exp);
        // Pads a one-digit exponent to two digits, as in e+06.
        return mant + "e" + sign + (a < 10 ? "0" : "") + std::to_string(a);
    }
    return service::json::PlainDecimal(v);
}

void AppendVerbose(std::string& out, const service::json::Value& v) {
    using VT = service::json::Value::value_t;
    switch (v.type()) {
        case VT::null:
            out += "<nil>";
            break;
        case VT::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case VT::string:
            out += v.get_ref<const std::string&>();
            break;
        case VT::number_integer:
        case VT::number_unsigned:
        case VT::number_float:
            // Generic JSON numbers decode to doubles.
            out += VerboseNumber(v.get<double>());
            break;
        case VT::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ' ';
                first = false;
                AppendVerbose(out, e);
            }
            out += ']';
            break;
        }
        case VT::object: {
            // An ordered map of pointers sorts the members by key without copying the values
            // before they print as map[k:v ...].
            std::map<std::string, const service::json::Value*> sorted;
            for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
            AppendVerbose(out, sorted);
            break;
        }
        default:
            out += v.dump();
    }
}

}  // namespace app::bll
