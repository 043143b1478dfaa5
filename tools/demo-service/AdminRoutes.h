#pragma once
// The admin URL (plain HTTP on 127.0.0.1): GET /admin shows the state; POST
// /admin/fault?site=MODE&doh=MODE&services=MODE and POST /admin/alias?host=primary|alternate
// change it; POST /admin/apt/publish publishes a newer package, whose repository is below /apt/.
#include "network/http/HttpRouter.h"

namespace quilvex::demo {

class DemoService;

// `service` must outlive the routes.
HttpRouter adminRoutes(DemoService& service);

}  // namespace quilvex::demo
