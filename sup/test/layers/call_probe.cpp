// Compiled by the link layer cases and counted among one layer's objects: it calls only the C
// function named by KR_PROBE_CALL, so whether it links tells whether that layer may call it.
extern "C" void KR_PROBE_CALL();

void LayerProbe() {
  KR_PROBE_CALL();
}
