// The account database schema: what each table looks like at version 10, as
// the engine reports it, for the self-check.
#pragma once

#include <string>
#include <vector>

namespace brackmoor::server::accounts::detail {

struct ExpectedColumn {
    const char* name;
    const char* type;
    int not_null;
    int primary_key_position;
};

struct ExpectedTable {
    const char* name;
    std::vector<ExpectedColumn> columns;
};

// The nine tables, in migration order (schema_migrations first).
const std::vector<ExpectedTable>& expected_tables();

}  // namespace brackmoor::server::accounts::detail
