// The tools keep their own list of the provider names (they link none of the
// daemon's code); it must name exactly the daemon catalogue's rows.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "keys/provider_names.h"
#include "provider/catalogue.h"

namespace {

TEST(ProviderNames, ToolsKnowExactlyTheCatalogue) {
  std::set<std::string> catalogue;
  for (const provider_entry* row = provider_catalogue; row->name != nullptr; ++row) {
    catalogue.insert(row->name);
    EXPECT_TRUE(divavo_keys::is_known_provider(row->name)) << row->name;
  }
  std::set<std::string> listed;
  for (std::string_view name : divavo_keys::keyed_providers()) listed.insert(std::string(name));
  for (std::string_view name : divavo_keys::local_server_providers()) listed.insert(std::string(name));
  for (const std::string& name : listed) EXPECT_NE(provider_lookup(name.c_str()), nullptr) << name;
  // The companions are the rows that are neither keyed nor local servers.
  for (const std::string& name : catalogue) {
    if (listed.count(name) == 0) {
      EXPECT_NE(provider_lookup(name.c_str())->companion, nullptr) << name;
    }
  }
  EXPECT_FALSE(divavo_keys::is_known_provider("no-such-provider"));
}

}  // namespace
