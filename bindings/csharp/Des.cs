using System;
using System.Text;

namespace Tq37
{
    /// <summary>
    /// DES on one 8-byte block under the library's key (DesCode): the setting
    /// TQ37_DES_KEY, read when the library loads, or the built-in default.
    /// </summary>
    public static class Des
    {
        /// <summary>Enciphers 8 bytes.</summary>
        public static byte[] Encrypt(byte[] block) { return Code(block, '0'); }

        /// <summary>Deciphers 8 bytes.</summary>
        public static byte[] Decrypt(byte[] block) { return Code(block, '1'); }

        static byte[] Code(byte[] block, char mode)
        {
            if (block == null)
                throw new ArgumentNullException(nameof(block));
            if (block.Length != 8)
                throw new ArgumentException("a DES block is 8 bytes, not " + block.Length, nameof(block));
            byte[] input = Encoding.ASCII.GetBytes(Device.Hex(block) + "\0");
            var output = new byte[17];
            if (Native.DesCode(mode, input, output) != 0)
            {
                // The text above is always 16 upper-case digits, which DesCode
                // accepts; its one other refusal is a TQ37_DES_KEY that was
                // present but malformed when the library loaded.
                throw new DesKeyException(
                    "the key setting TQ37_DES_KEY was not 16 hexadecimal digits when the library"
                    + " was loaded: correct or unset it, then start the program again.");
            }
            return Device.FromHex(output, 8);
        }
    }
}
