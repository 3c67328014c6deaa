/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  // The document element carries "light" or "dark"; every dark: utility keys to the "dark" class.
  darkMode: 'class',
  theme: { extend: {} },
  plugins: [],
};
