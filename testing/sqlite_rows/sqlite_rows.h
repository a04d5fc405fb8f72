// Rows of an SQLite file read on a connection of their own, for tests that
// look behind the back of the code that owns the file. Thread-safe as far
// as SQLite is.
#ifndef TESSARINE_TESTING_SQLITE_ROWS_SQLITE_ROWS_H_
#define TESSARINE_TESTING_SQLITE_ROWS_SQLITE_ROWS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace tessarine::test_sqlite {

// Runs `sql` on a new connection to `path`, closed before the return: one
// string per row, the columns joined by "|" (NULL as "NULL"). A file that
// does not open or a statement that fails fails the running test, and gives
// the rows read until then.
std::vector<std::string> raw_rows(const std::filesystem::path& path,
                                  const std::string& sql);

}  // namespace tessarine::test_sqlite

#endif  // TESSARINE_TESTING_SQLITE_ROWS_SQLITE_ROWS_H_
