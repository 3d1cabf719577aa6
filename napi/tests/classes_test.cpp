/*
 * Tests class and function registration and the wrapping of native objects against the fake
 * environment. Registration objects at namespace scope record classes and functions while the
 * program loads; the name and properties registrations for NativeGadget merge into one class
 * record, and register_into then defines everything on exports. Later tests cover the new-target
 * check, unwrapping by type tag, the finaliser dropping the native object and giving back reported
 * memory, holding `this` for asynchronous methods, the module hooks and the texts of registration
 * failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "napi/classes.h"
#include "napi/tests/fixture.h"
#include "napi/value.h"

namespace ring::napi::testing {
namespace {

// A weak pointer lets a test see whether the finaliser dropped the widget without keeping it
// alive.
std::weak_ptr<struct NativeWidget> g_last_widget;

struct NativeWidget {
  // The name class_constructor looks the class up by and unwrap failures quote.
  static constexpr std::string_view kNativeName = "NativeWidget";
  std::uint32_t size = 0;
};

struct NativeGadget {
  static constexpr std::string_view kNativeName = "NativeGadget";
};

// Reads one argument as an unsigned 32-bit size and wraps a new NativeWidget around `this`; a
// conversion failure throws before anything is wrapped.
napi_value widget_new(napi_env env, napi_callback_info info) {
  auto args = call_args<1>(env, info);
  if (!args) return nullptr;
  auto size = to_u32(env, args->args[0]);
  if (!size) {
    throw_error(env, size.error());
    return nullptr;
  }
  auto widget = std::make_shared<NativeWidget>();
  widget->size = *size;
  g_last_widget = widget;
  // The wrapper takes the shared pointer; g_last_widget only observes it.
  auto wrapped = wrap_native(env, args->this_value, std::move(widget));
  if (!wrapped) throw_error(env, wrapped.error());
  return nullptr;
}

// Answers the widget's size; throws the unwrap failure for a `this` that is no widget.
napi_value widget_size(napi_env env, napi_callback_info info) {
  auto args = call_args<0>(env, info);
  if (!args) return nullptr;
  auto widget = unwrap_native_this<NativeWidget>(env, args->this_value);
  if (!widget) {
    throw_error(env, widget.error());
    return nullptr;
  }
  auto out = make_u32(env, (*widget)->size);
  // A failed conversion of the result answers nullptr.
  return out ? *out : nullptr;
}

napi_value widget_noop(napi_env, napi_callback_info) { return nullptr; }

napi_value gadget_new(napi_env env, napi_callback_info info) {
  auto args = call_args<0>(env, info);
  // A failed argument fetch or wrap is ignored here.
  if (args) (void)wrap_native(env, args->this_value, std::make_shared<NativeGadget>());
  return nullptr;
}

// Load-time registration, as the modules do it: one class in one step, one in two steps.
const ClassRegistration<NativeWidget> kWidget("Widget", {
    {"resize", &widget_noop},
    {"constructor", &widget_new, kConstructor},
    {"size", &widget_size},
});
// The Gadget class is recorded in two steps with function registrations in between, to show that
// classes and functions keep separate orders and that both Gadget steps land in one record.
const ClassNameRegistration<NativeGadget> kGadgetName("Gadget");
const FunctionRegistration kFirst("firstFunction", "first_function", &widget_noop);
const ClassPropertiesRegistration<NativeGadget> kGadgetProperties({{"constructor", &gadget_new, kConstructor}});
const FunctionRegistration kSecond("secondFunction", "second_function", &widget_noop);

class ClassesTest : public FakeNapiTest {
 protected:
  // The object the registration defines its classes and functions on.
  FakeValue* exports = fake.object();

  void register_all() {
    auto registered = register_into(env, n(exports), {});
    ASSERT_TRUE(registered.ok()) << registered.error().message;
  }
  // Takes and clears the pending exception, so each check starts with none.
  FakeValue* pending() { return std::exchange(fake.pending_exception, nullptr); }
};

TEST_F(ClassesTest, RegistriesKeepRecordingOrderAndMergeByNativeType) {
  // Two classes, not three: Gadget's name and properties merged into one record with one property.
  auto classes = registered_classes();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].js_name, "Widget");
  EXPECT_EQ(classes[0].native_name, "NativeWidget");
  EXPECT_EQ(classes[0].properties.size(), 3u);
  EXPECT_EQ(classes[1].js_name, "Gadget");
  ASSERT_EQ(classes[1].properties.size(), 1u);
  EXPECT_TRUE(classes[1].properties[0].constructor);
  auto functions = registered_functions();
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].js_name, "firstFunction");
  EXPECT_EQ(functions[1].native_name, "second_function");
}

TEST_F(ClassesTest, DefinesClassesAndFunctionsOnExports) {
  register_all();
  // Classes come first in recording order, then the functions.
  ASSERT_EQ(exports->properties.size(), 4u);
  const char* names[] = {"Widget", "Gadget", "firstFunction", "secondFunction"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(exports->properties[i].name, names[i]);

  FakeValue* widget = exports->get("Widget");
  EXPECT_EQ(widget->function_name, "Widget");
  // Runs widget_new through the class, so the wrapped size is the 3 passed.
  FakeValue* made = fake.construct(widget, {fake.number(3)});
  ASSERT_EQ(pending(), nullptr);
  auto native = unwrap_native_this<NativeWidget>(env, n(made));
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)->size, 3u);
  // The methods in byte order without the constructor, each a named function on the prototype,
  // writable, enumerable and configurable.
  const auto& methods = widget->prototype->properties;
  // Three recorded properties minus the constructor leave two; "resize" precedes "size" by bytes
  // though it was recorded first anyway.
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].name, "resize");
  EXPECT_EQ(methods[1].name, "size");
  ASSERT_NE(methods[1].value, nullptr);
  EXPECT_EQ(methods[1].value->callback, &widget_size);
  // 7 is napi_writable | napi_enumerable | napi_configurable (1 + 2 + 4).
  for (const auto& m : methods) EXPECT_EQ(m.attributes, 7);

  EXPECT_EQ(exports->get("firstFunction")->function_name, "firstFunction");
  // Looks the class up by its native name, not its JavaScript name.
  auto cls = class_constructor(env, "NativeWidget");
  ASSERT_TRUE(cls.ok());
  EXPECT_EQ(v(*cls), widget);
}

TEST_F(ClassesTest, AConstructorCalledWithoutNewThrowsAndLeavesTheReceiverAlone) {
  register_all();
  for (const char* cls_name : {"Widget", "Gadget"}) {
    SCOPED_TRACE(cls_name);
    FakeValue* cls = exports->get(cls_name);
    FakeValue* global = fake.object();
    FakeValue* plain = fake.object();
    plain->properties.push_back({"kept", fake.number(1), nullptr, napi_default});
    for (FakeValue* receiver : {global, plain, cls->prototype}) {
      const std::size_t properties_before = receiver->properties.size();
      // Cleared so the counts below see only this call.
      fake.calls.clear();
      EXPECT_EQ(fake.call(cls, receiver, {fake.number(5)}), nullptr);
      FakeValue* error = pending();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(text(error->get("code")), "InvalidArg");
      EXPECT_EQ(text(error->get("message")), std::string("Class constructor ") + cls_name + " cannot be invoked without 'new'");
      EXPECT_EQ(receiver->wrapped, nullptr);
      EXPECT_FALSE(receiver->tag.has_value());
      EXPECT_EQ(receiver->properties.size(), properties_before);
      // Refused before the class's own constructor read anything of the call.
      EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_wrap"), 0);
      EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_get_value_uint32"), 0);
    }
    // With `new` the same class still constructs.
    FakeValue* made = fake.construct(cls, {fake.number(5)});
    EXPECT_EQ(pending(), nullptr);
    EXPECT_NE(made->wrapped, nullptr);
  }
}

struct NativeCounted {
  static constexpr std::string_view kNativeName = "NativeCounted";
  ExternalMemory memory;
};

// Wrapping an object of a type with an ExternalMemory member makes the finaliser give the reported
// bytes back.
TEST_F(ClassesTest, TheFinaliserGivesBackTheReportedNativeMemory) {
  FakeValue* object = fake.object();
  auto native = std::make_shared<NativeCounted>();
  NativeCounted* raw = native.get();
  ASSERT_TRUE(wrap_native(env, n(object), std::move(native)).ok());
  // The first report adjusts by the full +200000.
  raw->memory.report(env, 200000);
  EXPECT_EQ(fake.external_memory, 200000);
  raw->memory.report(env, 250000);  // grown: only the difference is reported
  EXPECT_EQ(fake.external_memory, 250000);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_adjust_external_memory"), 2);
  // The same amount again makes no host call, so the count stays 2.
  raw->memory.report(env, 250000);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_adjust_external_memory"), 2);
  // Collecting runs the finaliser, which reports 250000 back and leaves the host's total at 0.
  fake.collect(object);
  EXPECT_EQ(fake.external_memory, 0);
}

TEST_F(ClassesTest, UnwrapChecksTheClassByTypeTag) {
  register_all();
  FakeValue* widget = fake.construct(exports->get("Widget"), {fake.number(42)});
  FakeValue* gadget = fake.construct(exports->get("Gadget"), {});
  ASSERT_EQ(pending(), nullptr);
  // The prototype's `size` method, called with various `this` values.
  FakeValue& method = *widget->prototype->properties[1].value;

  // The size passed at construction, 42, comes back through the prototype method.
  FakeValue* answer = fake.call(&method, widget, {});
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->number, 42);

  struct Case {
    const char* what;
    FakeValue* this_value;
  } cases[] = {{"another class's instance", gadget},
               {"a plain object", fake.object()},
               {"the prototype", widget->prototype},
               {"undefined", fake.undefined()}};
  // Every case fails the type-tag check and yields the same InvalidArg error naming NativeWidget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fake.call(&method, c.this_value, {}), nullptr);
    FakeValue* error = pending();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(text(error->get("message")), "Failed to unwrap exclusive reference of `NativeWidget` type from napi value");
    EXPECT_EQ(text(error->get("code")), "InvalidArg");
  }
}

TEST_F(ClassesTest, TheFinaliserDropsTheNativeObject) {
  {
    // A local environment whose destruction at the end of the scope stands for the collector
    // freeing its objects.
    FakeEnv local;
    load_api(local.lookup());
    // A hand-made function with widget_new as its callback; no class definition is needed to wrap.
    FakeValue* cls = local.make(napi_function);
    cls->callback = &widget_new;
    FakeValue* instance = local.construct(cls, {local.number(7)});
    ASSERT_NE(instance->wrapped, nullptr);
    auto held = unwrap_native_this<NativeWidget>(local.env(), FakeEnv::as_napi(instance));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ((*held)->size, 7u);
    // Replacing the result drops unwrap's shared copy, so only the wrapper keeps the widget alive.
    held = status_error(napi_ok, "");  // the method's hold ends
    EXPECT_FALSE(g_last_widget.expired());
  }  // the garbage collector frees the object
  EXPECT_TRUE(g_last_widget.expired());
  // The local environment is gone, so the fixture's table is loaded back.
  load_api(fake.lookup());
}

TEST_F(ClassesTest, WrapRefusesAnObjectThatIsAlreadyTagged) {
  FakeValue* object = fake.object();
  ASSERT_TRUE(wrap_native(env, n(object), std::make_shared<NativeGadget>()).ok());
  // The object already carries the gadget's tag, so a second wrap is refused with
  // napi_invalid_arg.
  auto again = wrap_native(env, n(object), std::make_shared<NativeWidget>());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().status, napi_invalid_arg);
  // Still the gadget: the widget's unwrap refuses it.
  EXPECT_FALSE(unwrap_native_this<NativeWidget>(env, n(object)).ok());
  EXPECT_TRUE(unwrap_native_this<NativeGadget>(env, n(object)).ok());
}

TEST_F(ClassesTest, HooksRunAtRegistrationAndCleanUp) {
  std::vector<std::string> log;
  ModuleHooks hooks;
  hooks.on_register = [&](napi_env) -> NapiResult<void> {
    // Logs the size of exports to show on_register runs before anything is defined.
    log.push_back("register, exports has " + std::to_string(exports->properties.size()));
    return ok_v;
  };
  hooks.on_cleanup = [&](napi_env e) { log.push_back(environment_closing(e) ? "cleanup, closing" : "cleanup"); };
  ASSERT_TRUE(register_into(env, n(exports), hooks).ok());
  EXPECT_FALSE(environment_closing(env));
  EXPECT_EQ(fake.live_references, 2);  // the two class constructors
  ASSERT_EQ(fake.cleanup_hooks.size(), 1u);
  // Calls the installed hook with its argument, as the host would at shutdown.
  fake.cleanup_hooks[0].first(fake.cleanup_hooks[0].second);
  EXPECT_EQ(log, (std::vector<std::string>{"register, exports has 0", "cleanup, closing"}));
  // Removing the state released both constructor references; afterwards the environment reads as
  // closing and no class can be found.
  EXPECT_EQ(fake.live_references, 0);
  EXPECT_TRUE(environment_closing(env));
  EXPECT_FALSE(class_constructor(env, "NativeWidget").ok());
}

TEST_F(ClassesTest, RegistrationFailuresNameWhatFailed) {
  ModuleHooks refusing;
  // A refusing hook stops registration before any class or function is defined.
  refusing.on_register = [](napi_env) -> NapiResult<void> { return status_error(napi_generic_failure, "no runtime"); };
  auto refused = register_into(env, n(exports), refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "no runtime");
  EXPECT_TRUE(exports->properties.empty());

  // The classes' own members are functions too: Widget's two are let through.
  fake.fail["napi_create_function"] = napi_queue_full;
  // The first two function creations succeed, Widget's two methods; Gadget has none, so the third,
  // firstFunction, is the one that fails.
  fake.fail_skip["napi_create_function"] = 2;
  auto failed = register_into(env, n(exports), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to register function `first_function`");
  EXPECT_EQ(failed.error().status, napi_queue_full);
  // The failed registration removed the state, releasing the constructor references it had made.
  EXPECT_EQ(fake.live_references, 0);

  fake.fail.clear();
  fake.fail_skip.clear();
  // Without a skip, Widget's first method fails and the error names the class.
  fake.fail["napi_create_function"] = napi_queue_full;
  auto member = register_into(env, n(exports), {});
  ASSERT_FALSE(member.ok());
  EXPECT_EQ(member.error().message, "Failed to define class `Widget`");
  EXPECT_EQ(member.error().status, napi_queue_full);

  fake.fail.clear();
  fake.fail["napi_define_class"] = napi_pending_exception;
  auto no_class = register_into(env, n(exports), {});
  ASSERT_FALSE(no_class.ok());
  EXPECT_EQ(no_class.error().message, "Failed to define class `Widget`");
  EXPECT_EQ(no_class.error().code(), "PendingException");

  // A record with no kConstructor property is refused with napi_invalid_arg.
  auto incomplete = define_class(env, ClassRecord{"Lonely", "NativeLonely", {{"method", &widget_noop}}});
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().status, napi_invalid_arg);
}

TEST_F(ClassesTest, AnAsynchronousMethodHoldsThisUntilReleased) {
  FakeValue* object = fake.object();
  ASSERT_TRUE(wrap_native(env, n(object), std::make_shared<NativeWidget>()).ok());
  // Holding `this` creates one reference that keeps the object alive until released.
  auto held = hold_native_this<NativeWidget>(env, n(object));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(fake.live_references, 1);
  std::weak_ptr<NativeWidget> native = held->native;
  // Releasing unrefs once and deletes the reference, but the native object stays with its wrapper.
  release_this(std::move(held).value());
  EXPECT_EQ(fake.live_references, 0);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_reference_unref"), 1);
  EXPECT_FALSE(native.expired());  // the wrapper still owns it

  // A failed hold leaves no reference behind.
  auto not_widget = hold_native_this<NativeWidget>(env, n(fake.object()));
  ASSERT_FALSE(not_widget.ok());
  EXPECT_EQ(fake.live_references, 0);
}

TEST_F(ClassesTest, AFailedReleaseStopsTheProcess) {
  FakeValue* object = fake.object();
  ASSERT_TRUE(wrap_native(env, n(object), std::make_shared<NativeWidget>()).ok());
  auto held = hold_native_this<NativeWidget>(env, n(object));
  ASSERT_TRUE(held.ok());
  fake.fail["napi_delete_reference"] = napi_generic_failure;
  // A failing delete of the reference ends the process with this message instead of returning an
  // error.
  EXPECT_DEATH(release_this(std::move(held).value()), "failed to delete napi ref");
  fake.fail.clear();
}

TEST(TypeTagTest, DiffersPerNativeType) {
  // type_tag_for is constexpr; distinct native names give distinct tags, and a tag's two halves
  // differ.
  constexpr auto a = type_tag_for("NativeRingScanner");
  constexpr auto b = type_tag_for("NativeNobleTransport");
  constexpr auto c = type_tag_for("NativeReconnectingTransport");
  EXPECT_FALSE(a.lower == b.lower && a.upper == b.upper);
  EXPECT_FALSE(b.lower == c.lower && b.upper == c.upper);
  EXPECT_NE(a.lower, a.upper);
}

}  // namespace
}  // namespace ring::napi::testing
