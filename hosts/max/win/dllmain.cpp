// The DllMain of every plusfx external (and of the stand-in host's
// MaxAudio.dll): nothing to do when the DLL is loaded or unloaded. Defined
// here so that the link never takes the one the host's import library names.
extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
