// Records to bound values and table rows back to records, by the value
// encodings of the database file. Internal to this folder.
#pragma once

#include <expected>
#include <string>

#include "database/database.hpp"
#include "models/models.hpp"
#include "sql/sql.hpp"

namespace database::codec {

// Bound as the database form, shown in the store log as the log form.
sql::Param TimeParam(const models::Time& t);
// NULL while not set.
sql::Param NullTimeParam(const models::NullTime& t);
// Bound as the 36 lower-case characters.
sql::Param UuidParam(const models::Uuid& u);
sql::Param ArgParam(const Arg& arg);

// A row of `users` or `sheets` read by SELECT *; columns are found by name,
// missing ones read as zero values. The error text names the column at fault.
std::expected<models::User, std::string> ReadUser(const sql::Row& row);
std::expected<models::Sheet, std::string> ReadSheet(const sql::Row& row);

}  // namespace database::codec
