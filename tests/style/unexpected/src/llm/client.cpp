/*
 * Gives 1 when `up` is true and the error 7 otherwise.
 */
#include <expected>
std::expected<int, int> call(bool up) {
  if (!up) return std::unexpected(7);
  return 1;
}
