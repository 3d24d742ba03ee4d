// The core library the tests' filter library needs beside it: present or not is all it shows.
extern "C" __attribute__((visibility("default"))) int TvCorePresent() {
  return 1;
}
