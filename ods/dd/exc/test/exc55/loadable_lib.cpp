// A library with one export and no dependencies: what the wrapper's tests install as an agent's
// library, since the wrapper only proves that the library loads.
extern "C" __attribute__((visibility("default"))) int ExwLoadableMark() {
  return 1;
}
