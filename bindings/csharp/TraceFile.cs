using System;
using System.IO;
using System.Text;

namespace Tq37
{
    /// <summary>
    /// Traces every transaction of the library into a file while it is open:
    /// using (new TraceFile("calls.log")) { ... }. The file is created or emptied
    /// (KX_DebugStart) and closed on Dispose (KX_DebugEnd). The library keeps
    /// one trace file for the whole process. The path goes to the library in
    /// the system's 8-bit encoding (the ANSI code page on .NET Framework,
    /// UTF-8 on Mono and .NET).
    /// </summary>
    public sealed class TraceFile : IDisposable
    {
        bool open;

        public TraceFile(string path)
        {
            if (path == null)
                throw new ArgumentNullException(nameof(path));
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("a path holds no zero character", nameof(path));
            if (Native.KX_DebugStart(Encoding.Default.GetBytes(path + "\0")) == 0)
                throw new IOException("the trace file " + path + " cannot be created: does its folder"
                    + " exist, may you write there, does another program hold it?");
            open = true;
        }

        public void Dispose()
        {
            if (!open)
                return;
            open = false;
            Native.KX_DebugEnd();
        }
    }
}
