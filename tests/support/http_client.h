#pragma once
// The client's former names, kept while suites still use them.

#include "raw_http.h"

namespace tqtest::http {
using tarnquill::testing::Client;
using tarnquill::testing::Headers;
using tarnquill::testing::percent_decode;
using tarnquill::testing::Result;
using Response = tarnquill::testing::RawResponse;
}  // namespace tqtest::http
