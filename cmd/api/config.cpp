#include "application.hpp"
#include "env/env.hpp"

namespace api {

// No password: the deployment supplies it to libpq (for development, through PGPASSFILE).
constexpr const char* kDevelopmentDatabase =
    "postgres://apiowner@localhost:5433/vellora?sslmode=disable";

config LoadConfig() {
  config cfg;
  cfg.Addr = env::GetString("ADDR", ":8081");
  cfg.DB.Addr = env::GetString("DB_ADDR", kDevelopmentDatabase);
  cfg.DB.MaxOpenConns = env::GetInt("DB_MAX_OPEN_CONNS", 5);
  cfg.DB.MaxIdleConns = env::GetInt("DB_MAX_IDLE_CONNS", 5);
  cfg.DB.MaxIdleTime = env::GetString("DB_MAX_IDLE_TIME", "15m");
  cfg.env = env::GetString("ENV", "development");
  return cfg;
}

}  // namespace api
