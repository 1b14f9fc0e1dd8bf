// A connection kept open is closed when the library is unloaded: libtq37.so
// itself, loaded beside this program's own copy with dlopen and let go with
// dlclose, against a server that plays a script on the loopback address.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "frame.h"
#include "scripted_server.h"

namespace {

using tq37test::ScriptedServer;

TEST(UnloadTest, AKeptConnectionIsClosedWhenTheLibraryIsUnloaded) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  const auto request = tq37sim::BuildFrame(7, {0xF8});
  server.Play({ScriptedServer::Await(request),
               ScriptedServer::Send(tq37sim::BuildFrame(7, {0xF8, 0x00, 0x07})),
               ScriptedServer::AwaitClose()});
  void* library = dlopen(TQ37_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using SetDevice = int32_t (*)(int32_t, const char*);
  using Check = int32_t (*)(int32_t, int32_t);
  const auto set_device = reinterpret_cast<SetDevice>(dlsym(library, "TQ37_SetPortDevice"));
  const auto check_self = reinterpret_cast<Check>(dlsym(library, "KX_CheckSelf"));
  ASSERT_NE(set_device, nullptr);
  ASSERT_NE(check_self, nullptr);
  ASSERT_EQ(set_device(13, (server.Url("tcp") + "?keep=60").c_str()), 0);
  EXPECT_EQ(check_self(13, 7), 0);
  EXPECT_FALSE(server.ClientClosed());
  EXPECT_EQ(dlclose(library), 0);
  server.Join();
  EXPECT_TRUE(server.ClientClosed()) << "the kept connection outlived the library";
}

}  // namespace
