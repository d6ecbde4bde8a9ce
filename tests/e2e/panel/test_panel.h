#pragma once
// The panel the browser tests start: the real application over a scratch metadata database on the
// PostgreSQL test server with one administrator ("admin", user id 1), a sign-in shortcut
// (/_test/sign_in?lang=..&next=..), and a seed that adds what one test looks at.
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/application.h"
#include "support/test_env.h"

namespace brenmoor::e2e_panel {

//! What a seed works with. `db` (the metadata database) is set from `fill` on.
struct Stage {
  const testing::ServerParams& pg;
  std::filesystem::path work;  // a private folder, removed when the panel ends
  testing::ScratchPgDatabase* db = nullptr;
};

//! One browser test's starting state. The panel destroys it after it stopped serving, so a seed
//! drops in its destructor what it made outside the metadata database.
class Seed {
 public:
  virtual ~Seed() = default;
  //! Before the metadata database exists: environment, folders, paths and logging.
  virtual void prepare(Stage&) {}
  //! Once the schema is ready and the administrator exists: rows, settings, hooks.
  virtual void fill(Stage&) {}
  //! Test-only routes beside the sign-in shortcut.
  virtual void add_routes(app::core::WebApp&, Stage&) {}
  //! Where the sign-in shortcut leads without ?next=.
  virtual std::string landing() const = 0;
  //! The sign-in shortcut leaves a success flash for the next page.
  virtual bool flash_on_sign_in() const { return false; }
};

//! The page foundation: a preview page, a long job with a child program, a failing route.
std::unique_ptr<Seed> core_seed();
//! The dashboard; BRENMOOR_DASH_SCENARIO = empty | one (default) | many.
std::unique_ptr<Seed> dashboard_seed();
//! The manual backup and restore page and the info pages, with a source database "shop_…".
std::unique_ptr<Seed> manual_seed();
//! The native SQL Server pages over a catalogued backup chain.
std::unique_ptr<Seed> native_seed();

}  // namespace brenmoor::e2e_panel
