// A host of our own for the Windows look-up of Node-API functions: it
// exports only napi_set_named_property, loads the module named on its
// command line and calls its entry as many times as asked, with stand-in
// handles. Every napi_set_named_property call is printed to standard output;
// what the module writes to standard error is its own.
//
// usage: host_probe <module.node> <registrations>
#include <fcntl.h>
#include <io.h>
#include <node_api.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

napi_env const probe_env = reinterpret_cast<napi_env>(0x1000);
napi_value const probe_exports = reinterpret_cast<napi_value>(0x2000);

}  // namespace

extern "C" __declspec(dllexport) napi_status NAPI_CDECL
    napi_set_named_property(napi_env env, napi_value object,
                            const char* utf8name, napi_value value) {
  std::printf("set %s on %s to %s\n", utf8name,
              env == probe_env && object == probe_exports ? "exports" : "?",
              value == nullptr ? "nothing" : "a value");
  std::fflush(stdout);
  return napi_ok;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::_setmode(::_fileno(stdout), _O_BINARY);  // "\n" as written
  const HMODULE module = ::LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("LoadLibrary failed: %lu\n", ::GetLastError());
    return 3;
  }
  using entry = napi_value(NAPI_CDECL*)(napi_env, napi_value);
  const auto registration =
      reinterpret_cast<entry>(reinterpret_cast<void (*)()>(
          ::GetProcAddress(module, "napi_register_module_v1")));
  if (registration == nullptr) return 4;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const napi_value returned = registration(probe_env, probe_exports);
    std::printf("registration %d returned %s\n", i + 1,
                returned == probe_exports ? "exports" : "something else");
    std::fflush(stdout);
  }
  return 0;
}
