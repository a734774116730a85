// LeakSanitizer's suppressions for the native tests, read by the sanitizer runtime at exit.
//
// ONNX Runtime is a prebuilt library opened at run time that leaves a few bytes of its own
// process-wide state unreachable at exit: nothing our code allocates or could free, so leaks
// allocated inside it are not ours to report.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n";
}
