// The PST writer linked whole into libKestrovaPstWriter.so; the component
// libraries share this one copy of its process-wide set of open stores.
