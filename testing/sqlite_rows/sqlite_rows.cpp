/*
 * Runs one SQL text on a private SQLite connection and flattens each result row into a string.
 */
#include "testing/sqlite_rows/sqlite_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tessarine::test_sqlite {

std::vector<std::string> raw_rows(const std::filesystem::path& path,
                                  const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  std::vector<std::string> rows;
  char* err = nullptr;
  // Called once per row; returning 0 lets the query go on.
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) {
          if (i > 0) row += "|";
          row += values[i] != nullptr ? values[i] : "NULL";
        }
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in " << sql;
  // The message is SQLite's own allocation; freeing null does nothing.
  sqlite3_free(err);
  // A failed open usually still yields a handle, so it is closed either way.
  sqlite3_close(db);
  return rows;
}

}  // namespace tessarine::test_sqlite
