#include "program.h"
namespace lumora::test {
namespace {
TEST(Placeholder, Builds) { SUCCEED(); }
}
}
