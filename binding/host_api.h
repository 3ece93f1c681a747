// Declarations of the host operations that a plusfx class calls, and of the
// records the host lends to it. Written from what the classes pass and rely
// on, with the types, field layout and constants of the host's own SDK
// headers, so that a class compiles against either and a record has the same
// layout and size whichever built it. The builds that Max loads use the SDK's
// headers themselves (see skeleton.h).
//
// Every bundle resolves these functions by name when it is loaded; nothing of
// the host is linked in at build time.
#pragma once

#include <cstdint>

extern "C" {

// Pointer-sized integer: the element type of the older chain's argument array.
using t_int = std::intptr_t;
// Pointer-sized count of bytes.
using t_ptr_size = std::uintptr_t;
// The error code some host operations return; the classes never read it.
using t_max_err = t_int;

// Argument-type codes for class_new and class_addmethod.
enum : short {
    A_NOTHING = 0,  // ends a list; alone it means "no arguments"
    A_FLOAT = 2,  // one double
    A_CANT = 9,  // a method that only the host calls
};

// Kind codes of an "assist" request, and the longest text a class writes
// into its destination, the closing zero included.
enum : long {
    ASSIST_INLET = 1,
    ASSIST_OUTLET = 2,
};
enum { ASSIST_MAX_STRING_LEN = 500 };

struct t_class;  // a registered class, owned by the host
struct t_symbol;  // an interned name, owned by the host

// The host's object header, field for field as the host lays it out. Its
// contents belong to the host alone.
struct t_object {
    void* o_messlist;
    t_int o_magic;
    void* o_inlet;
    void* o_outlet;
};

// The host's signal-object header: what every signal class record begins with.
struct t_pxobject {
    t_object z_ob;
    long z_in;
    void* z_proxy;
    long z_disabled;
    short z_count;
    short z_misc;
};

// One signal of the older chain, lent by the host for the duration of "dsp".
// A class reads the first three fields; the rest are the host's.
struct t_signal {
    long s_n;  // block length in samples (32 bits on Windows)
    double* s_vec;  // sample vector, 8-byte doubles
    float s_sr;  // sample rate in Hz
    t_signal* s_next;
    t_signal* s_nextused;
    short s_refcount;
    short s_size;
    char* s_ptr;
};

// Handlers are registered as this generic type and called by the host with
// the signature that their argument-type codes describe.
using method = void* (*)(void*);

// Processing routine of the older chain: gets the argument array, returns the
// position just after its last argument.
using t_perfroutine = t_int* (*)(t_int* w);

// Processing routine of the 64-bit chain.
using t_perfroutine64 = void (*)(t_object* x, t_object* dsp64, double** ins, long numins,
                                 double** outs, long numouts, long sampleframes, long flags,
                                 void* userparam);

// Classes.
t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu, short type,
                   ...);
t_max_err class_addmethod(t_class* c, method m, const char* name, ...);
void class_dspinit(t_class* c);
t_max_err class_register(t_symbol* name_space, t_class* c);
t_symbol* gensym(const char* s);

// Objects, inlets, outlets.
void* object_alloc(t_class* c);
t_max_err object_free(void* x);  // calls the class's free routine, then releases the record
void* floatin(void* x, short n);
void* outlet_new(void* x, const char* type);
long proxy_getinlet(t_object* x);

// Memory.
char* sysmem_newptr(t_ptr_size size);
void sysmem_freeptr(void* p);

// Console. The text is a printf format and the arguments fill it, as the
// host's console functions do.
void object_error(t_object* x, const char* s, ...) __attribute__((format(printf, 2, 3)));
void object_post(t_object* x, const char* s, ...) __attribute__((format(printf, 2, 3)));

// Signal processing.
void z_dsp_setup(t_pxobject* x, long nsignals);
void z_dsp_free(t_pxobject* x);
void dsp_add(t_perfroutine f, int n, ...);
void dsp_add64(t_object* dsp64, t_object* x, t_perfroutine64 f, long flags, void* userparam);

}  // extern "C"
