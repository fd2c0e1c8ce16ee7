#pragma once
// The support's former namespaces, kept while suites still use them.

namespace tarnquill::testing {}
namespace tqtest {
using namespace tarnquill::testing;
}
namespace tq_test {
using namespace tarnquill::testing;
}
