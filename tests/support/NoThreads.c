/* Loaded before the C library into a test program (LD_PRELOAD): every attempt to start a thread
   fails as it does when a process limit or the memory for a stack runs out, so that the
   program's tests show what it does with no thread to be had. */
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Body)(void*), void* Argument) {
    (void)Thread;
    (void)Attributes;
    (void)Body;
    (void)Argument;
    return EAGAIN;
}
