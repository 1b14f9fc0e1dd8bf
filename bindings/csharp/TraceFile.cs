using System;
using System.IO;
using System.Text;

namespace Tq37
{
    /// <summary>
    /// Traces every transaction of the library into a file while it is open:
    /// using (new TraceFile("calls.log")) { ... }. The file is created or emptied
    /// (KX_DebugStart) and closed on Dispose (KX_DebugEnd). The library keeps one trace
    /// file for the whole process: a TraceFile opened while another is open takes its
    /// place (the older file is closed then), and disposing the older one afterwards
    /// leaves the newer trace on. The path goes to the library in the system's 8-bit
    /// encoding (the ANSI code page on .NET Framework, UTF-8 on Mono and .NET).
    /// </summary>
    public sealed class TraceFile : IDisposable
    {
        static readonly object gate = new object();
        static long started;  // how many traces were begun
        static long current;  // the number of the trace that is on, 0 for none
        long number;

        /// <summary>Creates or empties the file at path and traces into it.</summary>
        public TraceFile(string path)
        {
            if (path == null)
                throw new ArgumentNullException(nameof(path));
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("a path holds no zero character", nameof(path));
            byte[] text = Encoding.Default.GetBytes(path + "\0");
            lock (gate)
            {
                if (Native.KX_DebugStart(text) == 0)
                    throw new IOException("the trace file " + path + " cannot be created: does its folder"
                        + " exist, may you write there, does another program hold it?");
                number = current = ++started;
            }
        }

        /// <summary>Ends the trace, unless a newer one has taken its place.</summary>
        public void Dispose()
        {
            lock (gate)
            {
                if (number != 0 && current == number)
                {
                    Native.KX_DebugEnd();
                    current = 0;
                }
                number = 0;
            }
        }
    }
}
