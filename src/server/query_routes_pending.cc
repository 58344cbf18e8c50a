// Placeholders of the question-answering route groups.

#include "server/route_table.h"

namespace zirn {

void register_query_stream_routes(http::App&, Services&) {}
void register_query_routes(http::App&, Services&) {}
void register_artifacts_routes(http::App&, Services&) {}

}  // namespace zirn
