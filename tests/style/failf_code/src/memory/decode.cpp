/*
 * Refuses anything but an object, with a failf error naming "triples".
 */
#include "base/error.h"
Status decode(bool object) {
  if (!object) return failf("{}: expected an object", "triples");
  return {};
}
