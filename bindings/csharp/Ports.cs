using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Tq37
{
    /// <summary>
    /// The COM numbers of the process. A Device by path or URL gets a number of the binding's
    /// own, named with TQ37_SetPortDevice: counted down from 255, never one the host numbered
    /// (a numbered Device, SetDevice, SetTimeout or SetKeep here, or a TQ37_COM&lt;n&gt; in the
    /// environment). Devices with the same device text, time-out and keep share one number, so
    /// that the library orders their calls as one port's on every system, on one kept
    /// connection. For the host's own numbered ports, SetDevice, SetTimeout and SetKeep name
    /// their device, time-out and keep.
    /// </summary>
    public static class Ports
    {
        static readonly object gate = new object();
        // "milliseconds text" -> the number and how many devices hold it
        static readonly Dictionary<string, int[]> shared = new Dictionary<string, int[]>();
        static readonly HashSet<int> held = new HashSet<int>();
        static readonly HashSet<int> numbered = new HashSet<int>();

        /// <summary>Names the device of the host's COM&lt;port&gt; (TQ37_SetPortDevice); null for the
        /// environment's and the default.</summary>
        public static void SetDevice(int port, string device)
        {
            ClaimNumbered(port);
            if (Native.TQ37_SetPortDevice(port, device == null ? null : DeviceText(device)) != 0)
                throw new ArgumentException("a device's text is at most " + Native.DeviceMax + " bytes", nameof(device));
        }

        /// <summary>Sets the time-out of the host's COM&lt;port&gt; (TQ37_SetPortTimeout); null for
        /// TQ37_TIMEOUT_MS or 1 s.</summary>
        public static void SetTimeout(int port, TimeSpan? timeout)
        {
            ClaimNumbered(port);
            Native.TQ37_SetPortTimeout(port, timeout == null ? 0 : Milliseconds(timeout.Value, nameof(timeout)));
        }

        /// <summary>Keeps the device server's connection of the host's COM&lt;port&gt; open between
        /// calls, up to seconds idle (TQ37_SetPortKeep, 1 to 3600); 0 or null for one connection
        /// per call.</summary>
        public static void SetKeep(int port, int? seconds)
        {
            ClaimNumbered(port);
            Native.TQ37_SetPortKeep(port, seconds == null ? 0 : KeepSeconds(seconds.Value, nameof(seconds)));
        }

        internal const int KeepMax = 3600;

        internal static int KeepSeconds(int seconds, string name)
        {
            if (seconds < 0 || seconds > KeepMax)
                throw new ArgumentOutOfRangeException(name, seconds, "keep is 0 to " + KeepMax + " seconds");
            return seconds;
        }

        // The ?keep= of a server's URL, 0 without one (the library checks its form).
        static int UrlKeep(string text)
        {
            int at = text.IndexOf("?keep=", StringComparison.Ordinal);
            int seconds;
            if (at < 0 || !int.TryParse(text.Substring(at + 6), System.Globalization.NumberStyles.None,
                                        System.Globalization.CultureInfo.InvariantCulture, out seconds))
                return 0;
            return seconds;
        }

        internal static int Milliseconds(TimeSpan timeout, string name)
        {
            double milliseconds = Math.Round(timeout.TotalMilliseconds);
            if (milliseconds < 1 || milliseconds > 60000)
                throw new ArgumentOutOfRangeException(name, timeout, "a time-out is 1 ms to 60 s");
            return (int)milliseconds;
        }

        internal static int ClaimNumbered(int port)
        {
            if (port < 0 || port > 255)
                throw new ArgumentOutOfRangeException(nameof(port), port, "a COM number is 0 to 255");
            lock (gate)
            {
                if (held.Contains(port))
                    throw new ArgumentException("COM" + port + " is one the binding gave to a Device by path;"
                        + " number the host's own ports from 1 up (the binding counts down from 255)", nameof(port));
                numbered.Add(port);
            }
            return port;
        }

        // The device's text as the library takes it: a URL's host name resolved to an address.
        internal static string DeviceText(string device)
        {
            if (device == null)
                throw new ArgumentNullException(nameof(device));
            if (device.Length == 0)
                throw new ArgumentException("a device's text is not empty (give a path, a URL or a COM number)", nameof(device));
            if (device.IndexOf('\0') >= 0)
                throw new ArgumentException("a device's text holds no zero character", nameof(device));
            foreach (string scheme in new[] { "tcp://", "rfc2217://" })
            {
                if (device.StartsWith(scheme, StringComparison.Ordinal))
                    device = scheme + NumericHost(device.Substring(scheme.Length));
            }
            if (Encoding.UTF8.GetByteCount(device) > Native.DeviceMax)
                throw new ArgumentException("a device's text is at most " + Native.DeviceMax + " bytes", nameof(device));
            return device;
        }

        // host:port with the host as an address; a query after it (?keep=SECONDS) goes on as it is.
        static string NumericHost(string rest)
        {
            string query = "";
            int mark = rest.IndexOf('?');
            if (mark >= 0)
            {
                query = rest.Substring(mark);
                rest = rest.Substring(0, mark);
            }
            int colon = rest.LastIndexOf(':');
            int service;
            if (colon <= 0 || !int.TryParse(rest.Substring(colon + 1), System.Globalization.NumberStyles.None,
                                            System.Globalization.CultureInfo.InvariantCulture, out service)
                || service < 1 || service > 65535)
                throw new ArgumentException("a device URL is scheme://host:port, with a port 1 to 65535, not ...//" + rest);
            string host = rest.Substring(0, colon);
            if (host.StartsWith("[", StringComparison.Ordinal) && host.EndsWith("]", StringComparison.Ordinal))
                host = host.Substring(1, host.Length - 2);
            IPAddress address;
            if (!IPAddress.TryParse(host, out address))
            {
                try
                {
                    IPAddress[] found = Dns.GetHostAddresses(host);
                    if (found.Length == 0)
                        throw new ArgumentException("the host '" + host + "' of the device URL has no address");
                    address = Array.Find(found, a => a.AddressFamily == AddressFamily.InterNetwork) ?? found[0];
                }
                catch (SocketException e)
                {
                    throw new ArgumentException("the host '" + host + "' of the device URL cannot be resolved: " + e.Message);
                }
            }
            string text = address.AddressFamily == AddressFamily.InterNetworkV6 ? "[" + address + "]" : address.ToString();
            return text + ":" + service + query;
        }

        // A COM number of the binding's own, held while a Device by path is open.
        internal sealed class Lease
        {
            readonly string key;
            internal readonly string Text;
            internal readonly int Milliseconds;
            internal readonly int? Keep;  // null: as the URL says
            internal readonly int Port;
            internal bool Released { get; private set; }

            internal Lease(string text, int milliseconds, int? keep)
            {
                Text = text;
                Milliseconds = milliseconds;
                Keep = keep;
                key = milliseconds + " " + (keep == null ? "url" : keep.ToString()) + " " + text;
                lock (gate)
                {
                    int[] entry;
                    if (shared.TryGetValue(key, out entry))
                    {
                        ++entry[1];
                        Port = entry[0];
                        return;
                    }
                    for (int port = 255; port >= 0; --port)
                    {
                        if (held.Contains(port) || numbered.Contains(port)
                            || Environment.GetEnvironmentVariable("TQ37_COM" + port) != null)
                            continue;
                        if (Native.TQ37_SetPortDevice(port, text) != 0)
                            throw new ArgumentException("a device's text is at most " + Native.DeviceMax + " bytes");
                        Native.TQ37_SetPortTimeout(port, milliseconds);
                        // Always said: once a port's keep is set, its URL's no longer counts,
                        // and the number may have been another device's.
                        Native.TQ37_SetPortKeep(port, keep ?? UrlKeep(text));
                        held.Add(port);
                        shared[key] = new[] { port, 1 };
                        Port = port;
                        return;
                    }
                }
                throw new InvalidOperationException("every COM number of the process is in use: dispose"
                    + " the devices no longer used");
            }

            internal void Release()
            {
                lock (gate)
                {
                    if (Released)
                        return;
                    Released = true;
                    int[] entry;
                    if (!shared.TryGetValue(key, out entry) || --entry[1] > 0)
                        return;
                    shared.Remove(key);
                    held.Remove(entry[0]);
                    Native.TQ37_SetPortDevice(entry[0], null);
                    Native.TQ37_SetPortTimeout(entry[0], 0);
                    Native.TQ37_SetPortKeep(entry[0], 0);  // a kept connection lets the server go
                }
            }
        }
    }
}
