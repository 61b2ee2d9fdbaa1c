/*
 * Maps URL paths to handlers: the two /auth routes go on a group given no middleware here, the
 * three /api/sheets routes on a group made from one that already has the authentication
 * middleware.
 */
#include "routes/routes.hpp"

#include "handlers/handlers.hpp"
#include "middleware/middleware.hpp"

namespace routes {

void SetupRoutes(http::Engine& engine) {
  http::RouterGroup auth = engine.Group("/auth");
  auth.POST("/register", handlers::Register, "handlers::Register");
  auth.POST("/login", handlers::Login, "handlers::Login");

  http::RouterGroup api = engine.Group("/api");
  api.Use(middleware::AuthMiddleware());

  http::RouterGroup sheets = api.Group("/sheets");
  sheets.POST("/upload", handlers::UploadSheet, "handlers::UploadSheet");
  sheets.GET("/list", handlers::ListSheets, "handlers::ListSheets");
  sheets.GET("/get/:id", handlers::DownloadSheet, "handlers::DownloadSheet");
}

}  // namespace routes
