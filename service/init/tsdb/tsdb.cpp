/*
 * Supplies the default QueryEach: it runs Query, returns any error before visiting anything, and
 * otherwise walks the whole result into `visit`.
 */
#include "service/init/tsdb/tsdb.h"

namespace service::tsdb {

Error TSDB::QueryEach(const Context& ctx, const std::string& database, const std::string& query, SeriesVisitor& visit) {
    auto [results, err] = Query(ctx, database, query);
    if (err) return err;
    Walk(results, visit);
    return {};
}

}  // namespace service::tsdb
