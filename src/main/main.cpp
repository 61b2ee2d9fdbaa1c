// The server process: mode, upload directory, token key, database, engine,
// routes, then serving on :8080 until killed.
#include <csignal>

#include "database/database.hpp"
#include "handlers/handlers.hpp"
#include "http/http.hpp"
#include "log/log.hpp"
#include "routes/routes.hpp"
#include "utils/utils.hpp"

int main() {
  // A client that goes away mid-answer must never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto mode = http::ModeFromEnvironment();
  if (!mode) logging::Panic(mode.error());
  http::SetMode(*mode);

  if (auto made = handlers::CreateUploadsDirectory(); !made) {
    logging::Panic("Failed to create uploads directory: " + made.error());
  }

  database::InitDatabase();
  utils::LoadJwtSecret();

  http::Engine engine;
  routes::SetupRoutes(engine);

  logging::Println("Server starting on port 8080...");
  if (auto served = engine.Run(":8080"); !served) {
    logging::Fatal("Failed to start server:", served.error());
  }
  return 0;
}
