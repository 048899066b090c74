// Compiled into the library only to prove that resource embedding works;
// no served-file class names it.
