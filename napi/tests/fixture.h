// The table filled from the fake Node-API for the duration of one test.
#pragma once

#include <gtest/gtest.h>

#include "napi/api.h"
#include "napi/module.h"
#include "napi/tests/support/fake_napi.h"

namespace ring::napi::testing {

class FakeNapiTest : public ::testing::Test {
 protected:
  void SetUp() override { load_api(fake.lookup()); }
  void TearDown() override {
    run_environment_cleanup(env);
    reset_api();
  }

  FakeValue* v(napi_value value) { return FakeEnv::from_napi(value); }
  napi_value n(FakeValue* value) { return FakeEnv::as_napi(value); }
  std::string text(FakeValue* value) { return value ? value->text : std::string("<none>"); }

  FakeEnv fake;
  napi_env env = fake.env();
};

}  // namespace ring::napi::testing
